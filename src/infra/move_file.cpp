#include "infra/move_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace wendral {

namespace fs = std::filesystem;

namespace {

std::runtime_error move_error(const fs::path& to) {
  return std::runtime_error("cannot store the file " + to.string());
}

void flush_file(const fs::path& path, const fs::path& to) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw move_error(to);
  bool ok = ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw move_error(to);
}

}  // namespace

void move_file_atomic(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  fs::create_directories(dir, ec);
  flush_file(from, to);
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw move_error(to);
  // Another file system: a copy beside the target, then the same rename. The copy is named as
  // write_file_atomic names its temporary files, so a start removes one a crash left behind.
  // Its counter starts far from theirs.
  static std::atomic<unsigned> counter{1u << 30};
  fs::path tmp = dir / ("." + to.filename().string() + ".tmp" + std::to_string(::getpid()) + "_" +
                        std::to_string(counter.fetch_add(1)));
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    try {
      flush_file(tmp, to);
    } catch (...) {
      fs::remove(tmp, ec);
      throw;
    }
    fs::rename(tmp, to, ec);
  }
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw move_error(to);
  }
  fs::remove(from, ec);
}

}  // namespace wendral
