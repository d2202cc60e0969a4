// A loopback fake of the maker's platform for tests: the file store ("/public/v1/store"), which
// records every upload and answers with a URL under its own address, plain files served at any
// path a test puts them (so a stored file's URL can be fetched back), and the run endpoints
// (widget runs v1 and v2, workflow run, custom widget run), which record every call and answer
// what the test set for that path.
// Runs on 127.0.0.1 at a free port from construction to destruction; every member may be called
// from any thread while it runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace wendral::testing {

struct StoredUpload {
  std::string key;  // the "x-brannic-openapi-key" header
  std::string filename;
  std::string content_type;
  std::string content;
  std::string url;  // what the store answered ("" when it refused the upload)
};

// One call of a run endpoint as the fake received it.
struct PlatformCall {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:<port>", the value for BRANNIC_OPENAPI_HOST.
  std::string url() const;
  std::vector<StoredUpload> uploads() const;
  // From now on the store answers `status` with `body` (0 restores normal answers).
  void fail_uploads(int status, std::string body = "");
  // Serves `content` at GET `path`.
  void put_file(const std::string& path, std::string content);

  // From now on POST `path` (a run endpoint) is answered with `status` and `body`. Until a test
  // sets one, a run endpoint answers 500 {"reason": "unset", "message": ...}.
  void answer(const std::string& path, int status, std::string body);
  std::vector<PlatformCall> calls() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<StoredUpload> uploads_;
  std::map<std::string, std::string> files_;
  int fail_status_ = 0;
  std::string fail_body_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<PlatformCall> calls_;
};

}  // namespace wendral::testing
