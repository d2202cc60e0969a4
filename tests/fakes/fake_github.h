// A loopback fake of GitHub's REST API for the custom widget installer: per repository
// ("owner/name") its tags, commits and branch heads, answered at /repos/<owner>/<name>/tags,
// /commits and /git/refs/heads/<branch>. Unknown repositories and branches answer 404. Runs on
// 127.0.0.1 at a free port from construction to destruction; members may be called from any
// thread while it runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "infra/json.h"

namespace httplib {
class Server;
}

namespace wendral::testing {

class FakeGitHub {
 public:
  FakeGitHub();
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // "http://127.0.0.1:<port>", the value for WENDRAL_GITHUB_API.
  std::string url() const;
  void set_branch_head(const std::string& repo, const std::string& branch, const std::string& sha);
  // The replies as GitHub shapes them: [{"name", "commit": {"sha"}}] and
  // [{"sha", "commit": {"message", "author": {"name", "date"}}}].
  void set_tags(const std::string& repo, Json tags);
  void set_commits(const std::string& repo, Json commits);
  int requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> heads_;  // "<repo>/<branch>" -> sha
  std::map<std::string, Json> tags_;
  std::map<std::string, Json> commits_;
  int requests_ = 0;
};

}  // namespace wendral::testing
