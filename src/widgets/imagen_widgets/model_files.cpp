/*
 * Downloads model files into a cache and loads models once per run. safe_download lets only one
 * download of a cache path run at a time, through a lock file. It streams the body into a ".part"
 * file through a ChunkedWriter, which reports progress and checks a ".cancel" marker after each
 * chunk, then flushes the file and renames it into place. load_ckpt_from_environ_or_disk keeps a
 * ModelCache per model type in the environ, so one caller loads a model id while the others wait
 * on its future. compute_sha256, get_file_size and civitai_authorization are helpers around
 * downloads.
 */
#include "widgets/imagen_widgets/model_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "infra/encoding.h"
#include "infra/http_client.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "runners/runner.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// Appends to the whole name: "m.safetensors" becomes "m.safetensors.lock", whereas
// replace_extension would drop ".safetensors".
fs::path with_suffix(const fs::path& path, const char* suffix) {
  return fs::path(path.string() + suffix);
}

// An exclusive lock on a lock file that the holder deletes when it lets go. A waiter that wins
// the lock of a file already deleted (its name now free for a newer file) locks again, so two
// holders never lock different files of one name.
class DeletedOnReleaseLock {
 public:
  explicit DeletedOnReleaseLock(fs::path lock_file) : lock_file_(std::move(lock_file)) {
    for (;;) {
      // O_CREAT makes the file when no holder has it; O_CLOEXEC keeps the descriptor out of child
      // processes.
      fd_ = ::open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd_ < 0)
        throw std::runtime_error("cannot open the lock file " + lock_file_.string() + ": " +
                                 std::strerror(errno));
      // flock blocks until the holder lets go; an interrupted wait is retried, and any other
      // failure closes the file and throws.
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error("cannot lock " + lock_file_.string() + ": " +
                                 std::strerror(error));
      }
      struct stat held {
      }, named{};
      // After the wait, the locked file must still be the one the name points to. If the holder
      // unlinked it in the meantime, stat fails or the inode differs, and the loop opens the name
      // again.
      if (::fstat(fd_, &held) == 0 && ::stat(lock_file_.c_str(), &named) == 0 &&
          held.st_ino == named.st_ino && held.st_dev == named.st_dev)
        return;
      ::close(fd_);
    }
  }
  ~DeletedOnReleaseLock() {
    // Deleted while still held, so no waiter can lock the name's next file too early.
    ::unlink(lock_file_.c_str());
    ::close(fd_);
  }
  DeletedOnReleaseLock(const DeletedOnReleaseLock&) = delete;
  DeletedOnReleaseLock& operator=(const DeletedOnReleaseLock&) = delete;

 private:
  fs::path lock_file_;
  int fd_ = -1;
};

// Writes a streamed body in chunks of a fixed size, reporting progress and watching the cancel
// marker after each one. Lives on the downloading thread.
class ChunkedWriter {
 public:
  ChunkedWriter(std::FILE* file, const fs::path& cache_path, std::optional<std::int64_t> model_size,
                const DownloadCallback& callback, std::size_t chunk_size)
      : file_(file),
        cancel_marker_(with_suffix(cache_path, ".cancel")),
        model_size_(model_size && *model_size > 0 ? model_size : std::nullopt),
        callback_(callback),
        chunk_size_(chunk_size) {
    // Progress is reported about once per percent: a 1,000,000,000-byte model in 1,048,576-byte
    // chunks has 953 chunks, so every 9th chunk reports. A size of 0 or less counts as unknown and
    // reports nothing.
    if (model_size_)
      interval_ =
          std::max<std::int64_t>(1, *model_size_ / static_cast<std::int64_t>(chunk_size_) / 100);
    pending_.reserve(chunk_size_);
  }

  // False once the download is cancelled.
  bool take(std::string_view piece) {
    while (!piece.empty()) {
      // With nothing pending, whole chunks are written straight from the piece without copying.
      if (pending_.empty() && piece.size() >= chunk_size_) {
        if (!write_chunk(piece.substr(0, chunk_size_))) return false;
        piece.remove_prefix(chunk_size_);
        continue;
      }
      // Otherwise the piece tops up pending_. With chunk size 4, one byte pending and a 10-byte
      // piece, 3 bytes complete a chunk, the next 4 take the direct path and the last 3 stay
      // pending.
      const std::size_t n = std::min(chunk_size_ - pending_.size(), piece.size());
      pending_.append(piece.substr(0, n));
      piece.remove_prefix(n);
      if (pending_.size() == chunk_size_ && !flush_pending()) return false;
    }
    return true;
  }

  // The last, shorter chunk. False when it cancelled the download.
  bool finish() { return pending_.empty() || flush_pending(); }

  bool cancelled() const { return cancelled_; }

 private:
  bool flush_pending() {
    const bool go_on = write_chunk(pending_);
    pending_.clear();
    return go_on;
  }

  bool write_chunk(std::string_view chunk) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), file_) != chunk.size())
      throw std::runtime_error(std::string("cannot write the download: ") + std::strerror(errno));
    // n counts from 0, so the first chunk always reports when progress is on. With the model
    // above, chunk n=9 reports 10*1,048,576/1,000,000,000*100, cut to 1.
    const std::int64_t n = chunks_++;
    if (callback_ && model_size_ && n % interval_ == 0) {
      const auto progress = static_cast<std::int64_t>(static_cast<double>((n + 1) * chunk_size_) /
                                                      static_cast<double>(*model_size_) * 100);
      callback_({.event_type = "downloading", .outputs = Json{{"progress", progress}}});
    }
    std::error_code ec;
    // The marker is removed once seen, so a later download of the same path does not stop at once;
    // the false result stops the stream.
    if (!fs::exists(cancel_marker_, ec)) return true;
    fs::remove(cancel_marker_, ec);
    log_info("cancel install");
    cancelled_ = true;
    return false;
  }

  std::FILE* file_;
  fs::path cancel_marker_;
  std::optional<std::int64_t> model_size_;
  // Held by reference: the callback must outlive the writer, as it does in download_locked.
  const DownloadCallback& callback_;
  std::size_t chunk_size_;
  std::int64_t interval_ = 1;
  std::int64_t chunks_ = 0;
  std::string pending_;
  bool cancelled_ = false;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The locked part of a download: the cache path, or empty.
std::optional<fs::path> download_locked(const std::string& url, const fs::path& cache_path,
                                        std::optional<std::int64_t> model_size,
                                        const DownloadCallback& callback, std::size_t chunk_size) {
  // Bytes go to "<cache>.part" first, and the cache path receives the file only through the rename
  // below.
  const fs::path part = with_suffix(cache_path, ".part");
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "wb"));
  if (!file) {
    log_error("fail to download " + url + ": cannot write " + part.string());
    return std::nullopt;
  }
  HttpOptions options;
  // Only civitai hosts get the key, as a Bearer header.
  if (auto authorization = civitai_authorization(url))
    options.headers.emplace_back("Authorization", *authorization);

  ChunkedWriter writer(file.get(), cache_path, model_size, callback, chunk_size);
  bool started = false;
  std::error_code ec;
  try {
    HttpResponse response = http_stream(
        "GET", url, {}, {},
        [&](std::string_view piece) {
          // Logged on the first piece only, so a request that yields no bytes logs no start.
          if (!started) {
            started = true;
            log_info("start download " + url + " to " + cache_path.string());
          }
          return writer.take(piece);
        },
        options);
    // A non-200 answer keeps no file: the part file is closed and removed.
    if (response.status != 200) {
      log_error("fail to download " + url + ": status " + std::to_string(response.status));
      file.reset();
      fs::remove(part, ec);
      return std::nullopt;
    }
    // The last piece, shorter than a chunk, is written only when the download was not cancelled.
    if (!writer.cancelled()) writer.finish();
  } catch (const std::exception& e) {
    log_error(std::string("fail to download ") + url + ": " + e.what());
    file.reset();
    fs::remove(part, ec);
    return std::nullopt;
  }
  if (writer.cancelled()) return cache_path;

  // Flushed and synced before the rename so the renamed file's bytes are on disk; the comma
  // expression renames first and then tests its error code.
  const bool flushed = std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
  file.reset();
  if (!flushed || (fs::rename(part, cache_path, ec), ec)) {
    log_error("fail to download " + url + ": cannot store " + cache_path.string());
    fs::remove(part, ec);
    return std::nullopt;
  }
  log_info("finished download " + url + " to " + cache_path.string());
  return cache_path;
}

// The models one run has loaded, by id; a model being loaded is a future its other askers wait on.
struct ModelCache {
  std::mutex mutex;
  // Each entry is a future set by the first caller that asked for it; a failed load removes its
  // entry.
  std::map<std::string, std::shared_future<LoadedModel>> models;
};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

std::string compute_sha256(const fs::path& path, std::size_t chunk_size) {
  // With a size of 0, read never reaches end of file, so the loop below would never end.
  if (chunk_size == 0) throw std::invalid_argument("compute_sha256 needs a chunk size above 0");
  log_info("start compute sha256 for " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot start a SHA-256 digest");
  std::vector<char> chunk(chunk_size);
  // The last read is short and sets eof and fail, but its gcount bytes are still hashed.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.gcount() > 0)
      EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(in.gcount()));
  }
  // bad marks a read error, as opposed to the eof that ends the loop.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  log_info("finish compute sha256 for " + path.string());
  return to_hex(digest, length);
}

std::optional<std::int64_t> get_file_size(const std::string& url) {
  HttpResponse response;
  try {
    response = http_request("HEAD", url, {}, {});
  } catch (const HttpTransportError& e) {
    log_error(std::string("Failed to retrieve the file: ") + e.what());
    return std::nullopt;
  }
  if (response.status != 200) {
    log_error("Failed to retrieve the file. HTTP Status code: " + std::to_string(response.status));
    return std::nullopt;
  }
  const std::string length = response.header("Content-Length");
  if (length.empty()) {
    log_info("Content-Length header is not present.");
    return std::nullopt;
  }
  try {
    size_t used = 0;
    const long long size = std::stoll(length, &used);
    // Only a whole non-negative number counts: "12abc" stops early and is refused, and a value
    // beyond long long makes stoll throw.
    if (used == length.size() && size >= 0) return size;
  } catch (const std::exception&) {
  }
  log_error("Content-Length header is not a size: " + length);
  return std::nullopt;
}

std::optional<std::string> civitai_authorization(const std::string& url) {
  if (!url.starts_with("https://")) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string host(authority.substr(0, authority.find(':')));
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "civitai.com" and its subdomains match; "notcivitai.com" does not, since the dot is required.
  if (host != "civitai.com" && !host.ends_with(".civitai.com")) return std::nullopt;
  const std::string key = setting_value(settings::kCivitaiApiKey);
  // An empty key sends no header, and a key holding CR or LF is never put into a header line.
  if (key.empty() || key.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return "Bearer " + key;
}

std::optional<fs::path> safe_download(const std::string& url, const fs::path& cache_path,
                                      std::optional<std::int64_t> model_size,
                                      const DownloadCallback& callback, std::size_t chunk_size) {
  // With a chunk size of 0, ChunkedWriter::take would write empty chunks without end.
  if (chunk_size == 0) throw std::invalid_argument("safe_download needs a chunk size above 0");
  if (cache_path.has_parent_path()) fs::create_directories(cache_path.parent_path());
  const double create_time = epoch_seconds();
  if (callback)
    callback({.event_type = "download_start", .create_time = create_time, .task_status = "start"});

  std::optional<fs::path> result;
  {
    // Other downloads of this cache path, in this process or another, wait here; the lock is
    // released before download_end is sent.
    DeletedOnReleaseLock lock(with_suffix(cache_path, ".lock"));
    result = download_locked(url, cache_path, model_size, callback, chunk_size);
  }
  if (callback)
    callback({.event_type = "download_end",
              .create_time = create_time,
              .finish_time = epoch_seconds(),
              .task_status = result ? "succeeded" : "failed"});
  return result;
}

LoadedModel load_ckpt_from_environ_or_disk(const std::string& model_id, Environ& environ,
                                           const ModelLoadFn& load, const Json& load_arguments,
                                           const std::string& model_type, bool id_is_path) {
  // Example: model_type "lora" keeps its models in the environ slot "LORA_CACHE", so each type has
  // its own cache.
  const std::string cache_key = upper(model_type) + "_CACHE";
  auto cache =
      environ.slot_or_create<ModelCache>(cache_key, [] { return std::make_shared<ModelCache>(); });

  std::promise<LoadedModel> loading;
  std::shared_future<LoadedModel> model;
  bool loads_here = false;
  {
    // Only the lookup and the insert run under the mutex; loading runs outside it, so loads of
    // other ids are not blocked.
    std::lock_guard lock(cache->mutex);
    auto it = cache->models.find(model_id);
    if (it == cache->models.end()) {
      model = loading.get_future().share();
      cache->models.emplace(model_id, model);
      loads_here = true;
    } else {
      model = it->second;
    }
  }
  if (!loads_here) {
    log_info("Load " + model_id + " from cache");
    // Waits for the first caller's load, and rethrows its exception if that load failed.
    return model.get();
  }

  log_info("Load " + model_id + " from disk");
  try {
    Json arguments = Json::array();
    // With id_is_path, the id itself is the first load argument, followed by load_arguments in
    // order.
    if (id_is_path) arguments.push_back(model_id);
    for (const Json& argument : load_arguments) arguments.push_back(argument);
    loading.set_value(load(arguments));
  } catch (...) {
    {
      // Erased before the exception is set, so later callers start a new load while the current
      // waiters get the error.
      std::lock_guard lock(cache->mutex);
      cache->models.erase(model_id);
    }
    loading.set_exception(std::current_exception());
  }
  return model.get();
}

}  // namespace wendral
