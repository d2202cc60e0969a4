/*
 * Serves scripted GitHub REST answers for tags, commits and branch heads from an httplib server on
 * a free loopback port. Each table is filled by a setter and read by a route, all under one mutex.
 * Unknown repositories or branches get a 404 with a GitHub-style message. Every request to the two
 * routes is counted. The constructor waits until the listener runs, and the destructor stops it
 * and joins its thread.
 */
#include "fakes/fake_github.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace wendral::testing {

namespace {

// A null body means the repository or branch was not scripted.
void answer(httplib::Response& res, const Json* body) {
  if (body == nullptr) {
    res.status = 404;
    res.set_content(R"({"message": "Not Found"})", "application/json");
    return;
  }
  res.set_content(dumps(*body), "application/json");
}

}  // namespace

FakeGitHub::FakeGitHub() : server_(std::make_unique<httplib::Server>()) {
  // One request per connection: a connection the client keeps open would hold stop() for the
  // server's keep-alive time.
  server_->set_keep_alive_max_count(1);
  // matches[1] is owner/repo and matches[2] selects the table; the stored JSON is sent unchanged.
  server_->Get(R"(/repos/([^/]+/[^/]+)/(tags|commits))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(mutex_);
                 // Counted before the lookup, so 404 answers count too; paths outside these two
                 // routes are not counted.
                 ++requests_;
                 auto& table = req.matches[2] == "tags" ? tags_ : commits_;
                 auto it = table.find(req.matches[1].str());
                 answer(res, it == table.end() ? nullptr : &it->second);
               });
  // The branch group takes the rest of the path, so branch names with slashes work. Repo o/r with
  // branch feature/x looks up "o/r/feature/x", the key set_branch_head builds.
  server_->Get(R"(/repos/([^/]+/[^/]+)/git/refs/heads/(.+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(mutex_);
                 ++requests_;
                 auto it = heads_.find(req.matches[1].str() + "/" + req.matches[2].str());
                 if (it == heads_.end()) return answer(res, nullptr);
                 Json body = {{"ref", "refs/heads/" + req.matches[2].str()},
                              {"object", {{"sha", it->second}, {"type", "commit"}}}};
                 answer(res, &body);
               });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake GitHub cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGitHub::~FakeGitHub() {
  server_->stop();
  thread_.join();
}

std::string FakeGitHub::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeGitHub::set_branch_head(const std::string& repo, const std::string& branch,
                                 const std::string& sha) {
  std::lock_guard lock(mutex_);
  heads_[repo + "/" + branch] = sha;
}

// Replaces the whole answer for the repository.
void FakeGitHub::set_tags(const std::string& repo, Json tags) {
  std::lock_guard lock(mutex_);
  tags_[repo] = std::move(tags);
}

void FakeGitHub::set_commits(const std::string& repo, Json commits) {
  std::lock_guard lock(mutex_);
  commits_[repo] = std::move(commits);
}

int FakeGitHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace wendral::testing
