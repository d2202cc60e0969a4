// A loopback fake of the release hub: a model repository's file listing
// (GET /api/models/<owner>/<name> answering {"id", "siblings": [{"rfilename"}...]}) and file
// downloads (GET /<owner>/<name>/resolve/<revision>/<path>). Tests put files into the repository
// and switch failures on. Runs on 127.0.0.1 at a free port from construction to destruction;
// every member may be called from any thread while it runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace wendral::testing {

class FakeHub {
 public:
  explicit FakeHub(std::string repo_id = "brannic-ai/Wendral");
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // "http://127.0.0.1:<port>", the value for the hub address setting.
  std::string url() const;
  // Adds (or replaces) a file of the repository; `path` is its repository path ("v1.2.0/x").
  void put_file(const std::string& path, std::string content);
  // Adds a listed path whose download fails with 404.
  void put_broken_file(const std::string& path);
  void clear();
  // The listing answers 500 while set.
  void fail_listing(bool fail);
  int listing_requests() const;
  int download_requests() const;

 private:
  std::string repo_id_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> files_;
  bool fail_listing_ = false;
  int listing_requests_ = 0;
  int download_requests_ = 0;
};

}  // namespace wendral::testing
