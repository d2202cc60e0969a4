/*
 * Serves the fake hub over cpp-httplib on a background thread. The constructor registers a listing
 * route and a download route, binds a free loopback port, and blocks until the listener runs; the
 * destructor stops the server and joins the thread. Both routes and every setter share files_, the
 * failure switch and the counters under mutex_, so a test can change the repository between
 * requests. A file stored without content is listed but answers 404 on download.
 */
#include "fakes/fake_hub.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "infra/json.h"

namespace wendral::testing {

FakeHub::FakeHub(std::string repo_id)
    : repo_id_(std::move(repo_id)), server_(std::make_unique<httplib::Server>()) {
  // The capture takes everything after /api/models/, slashes included, so "owner/name" is compared
  // whole with repo_id_. The counter rises for every request, including ones answered 500 or 404.
  server_->Get(R"(/api/models/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++listing_requests_;
    // The failure switch is checked before the repository id, so while it is set even an unknown
    // repository gets 500.
    if (fail_listing_) {
      res.status = 500;
      res.set_content("{\"error\": \"listing unavailable\"}", "application/json");
      return;
    }
    if (req.matches[1] != repo_id_) {
      res.status = 404;
      res.set_content("{\"error\": \"Repository not found\"}", "application/json");
      return;
    }
    Json siblings = Json::array();
    // Each key of files_ becomes one sibling, in map order, with broken files included.
    for (const auto& [path, content] : files_) siblings.push_back({{"rfilename", path}});
    res.set_content(dumps(Json{{"id", repo_id_}, {"siblings", siblings}}), "application/json");
  });
  // Capture 1 is "owner/name", capture 2 (the revision) is ignored, and capture 3 is looked up in
  // files_. For example, /o/n/resolve/main/v1.2.0/x looks up "v1.2.0/x".
  server_->Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(mutex_);
                 ++download_requests_;
                 auto it = files_.find(req.matches[3].str());
                 if (req.matches[1] != repo_id_ || it == files_.end() || !it->second) {
                   res.status = 404;
                   res.set_content("Entry not found", "text/plain");
                   return;
                 }
                 res.set_content(*it->second, "application/octet-stream");
               });
  // A port of zero or less means the bind failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake hub cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the listener runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHub::~FakeHub() {
  server_->stop();
  thread_.join();
}

std::string FakeHub::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHub::put_file(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(content);
}

void FakeHub::put_broken_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_[path] = std::nullopt;
}

void FakeHub::clear() {
  std::lock_guard lock(mutex_);
  files_.clear();
}

void FakeHub::fail_listing(bool fail) {
  std::lock_guard lock(mutex_);
  fail_listing_ = fail;
}

int FakeHub::listing_requests() const {
  std::lock_guard lock(mutex_);
  return listing_requests_;
}

int FakeHub::download_requests() const {
  std::lock_guard lock(mutex_);
  return download_requests_;
}

}  // namespace wendral::testing
