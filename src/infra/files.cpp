#include "infra/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace wendral {

namespace {

std::runtime_error io_error(const std::string& what, const fs::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

int open_lock_file(const fs::path& lock_file) {
  if (lock_file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_file.parent_path(), ec);
  }
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw io_error("cannot open lock file", lock_file);
  return fd;
}

void lock_blocking(int fd, const fs::path& lock_file) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      throw io_error("cannot lock", lock_file);
    }
  }
}

}  // namespace

std::optional<std::string> try_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

std::string read_file(const fs::path& path) {
  auto content = try_read_file(path);
  if (!content) throw io_error("cannot read", path);
  return *std::move(content);
}

void write_file_atomic(const fs::path& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()) +
                        "_" + std::to_string(counter.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw io_error("cannot write", path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = io_error("cannot write", path);
      ::close(fd);
      ::unlink(tmp.c_str());
      throw err;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = io_error("cannot flush", path);
    ::unlink(tmp.c_str());
    throw err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = io_error("cannot replace", path);
    ::unlink(tmp.c_str());
    throw err;
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Json read_json_file(const fs::path& path) {
  std::string text = read_file(path);
  auto value = try_parse_json(text);
  if (!value) throw std::runtime_error("malformed JSON in " + path.string());
  return *std::move(value);
}

void write_json_file(const fs::path& path, const Json& value, const DumpOptions& options) {
  write_file_atomic(path, dumps(value, options));
}

fs::path FileLock::lock_path_for(const fs::path& path) {
  return fs::path(path.string() + ".lock");
}

FileLock::FileLock(const fs::path& path) {
  fs::path lock_file = lock_path_for(path);
  fd_ = open_lock_file(lock_file);
  lock_blocking(fd_, lock_file);
}

FileLock::FileLock(const fs::path& path, std::chrono::milliseconds timeout) {
  fs::path lock_file = lock_path_for(path);
  fd_ = open_lock_file(lock_file);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd_);
      throw io_error("cannot lock", lock_file);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      throw std::runtime_error("timed out waiting for lock " + lock_file.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

NamedFileLock::NamedFileLock(const fs::path& lock_file) {
  fd_ = open_lock_file(lock_file);
  lock_blocking(fd_, lock_file);
}

NamedFileLock::~NamedFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace wendral
