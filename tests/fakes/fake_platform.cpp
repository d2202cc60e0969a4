/*
 * Runs the fake platform on a cpp-httplib server thread. The store, the four run endpoints and a
 * catch-all GET route share uploads_, files_, answers_, calls_ and the failure settings under
 * mutex_. An accepted upload is written into files_ at the path inside its returned URL, so the
 * GET route can serve it back. Each run endpoint looks up its answer by its own path.
 */
#include "fakes/fake_platform.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace wendral::testing {

FakePlatform::FakePlatform() : server_(std::make_unique<httplib::Server>()) {
  // One request per connection: a client's idle keep-alive connection would otherwise hold the
  // destructor for the server's keep-alive time.
  server_->set_keep_alive_max_count(1);
  server_->Post("/public/v1/store", [this](const httplib::Request& req, httplib::Response& res) {
    StoredUpload upload;
    // The header and the multipart part are read before taking the lock. Without a "file" part,
    // filename stays empty, which leads to the 400 below.
    upload.key = req.get_header_value("x-brannic-openapi-key");
    if (req.has_file("file")) {
      const auto& file = req.get_file_value("file");
      upload.filename = file.filename;
      upload.content_type = file.content_type;
      upload.content = file.content;
    }
    std::lock_guard lock(mutex_);
    // A set failure status takes precedence over validation. Every upload is still recorded, with
    // its url left empty, and answered with that status.
    if (fail_status_ != 0) {
      uploads_.push_back(upload);
      res.status = fail_status_;
      res.set_content(fail_body_, "text/plain");
      return;
    }
    // Refused uploads are recorded too, so uploads() shows every attempt in arrival order.
    if (upload.filename.empty() || upload.key.empty()) {
      uploads_.push_back(upload);
      res.status = 400;
      res.set_content("{\"message\": \"file and key required\"}", "application/json");
      return;
    }
    // The number is the upload's position counting refused attempts. For example, after two
    // recorded uploads a file "a.png" is stored at /files/3/a.png, so repeated filenames do not
    // collide.
    std::string path = "/files/" + std::to_string(uploads_.size() + 1) + "/" + upload.filename;
    upload.url = url() + path;
    files_[path] = upload.content;
    uploads_.push_back(upload);
    res.set_content("{\"url\": \"" + upload.url + "\"}", "application/json");
  });
  for (const char* path : {"/public/v2/widget/run", "/public/v1/widget/run",
                           "/public/v2/workflow/run", "/public/v1/custom_widget/run"}) {
    // path points at a string literal, so capturing the pointer stays valid for the server's
    // lifetime.
    server_->Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
      PlatformCall call{path, {}, req.body};
      for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        call.headers[lower] = value;
      }
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      // Keys are the exact endpoint paths, as set through answer(). An endpoint with no answer set
      // still records the call before answering 500.
      auto it = answers_.find(path);
      if (it == answers_.end()) {
        res.status = 500;
        res.set_content(
            std::string("{\"reason\": \"unset\", \"message\": \"no answer for ") + path + "\"}",
            "application/json");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
  }
  // Catch-all GET route. Only a path that matches a key of files_ exactly answers 200, whether the
  // file was stored through put_file() or through an upload.
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // A port of zero or less means the bind failed.
  if (port_ <= 0) throw std::runtime_error("fake platform cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the listener runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakePlatform::~FakePlatform() {
  server_->stop();
  thread_.join();
}

std::string FakePlatform::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<StoredUpload> FakePlatform::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

void FakePlatform::fail_uploads(int status, std::string body) {
  std::lock_guard lock(mutex_);
  fail_status_ = status;
  fail_body_ = std::move(body);
}

void FakePlatform::put_file(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(content);
}

void FakePlatform::answer(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  answers_[path] = {status, std::move(body)};
}

std::vector<PlatformCall> FakePlatform::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace wendral::testing
