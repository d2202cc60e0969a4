#include "servers/scratch_folder.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "infra/log.h"
#include "infra/uuid.h"

namespace wendral {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& prefix)
    : ScratchFolder(prefix, fs::temp_directory_path()) {}

ScratchFolder::ScratchFolder(const std::string& prefix, const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  // mkdtemp makes the folder with a name no other process holds, readable by its owner only.
  // The pid lets a later start tell an abandoned folder from one a live studio still streams.
  std::string pattern =
      (parent / (prefix + uuid4_text() + "_" + std::to_string(::getpid()) + "_XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary folder under " + parent.string());
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) log_error("Error cleaning up temporary files: " + ec.message());
}

namespace {

// The pid written before the random suffix: "..._<pid>_XXXXXX".
std::optional<pid_t> owner_of(const std::string& name) {
  std::size_t last = name.rfind('_');
  if (last == std::string::npos || last == 0) return std::nullopt;
  std::size_t before = name.rfind('_', last - 1);
  if (before == std::string::npos) return std::nullopt;
  std::string digits = name.substr(before + 1, last - before - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.size() > 9)
    return std::nullopt;
  return static_cast<pid_t>(std::stol(digits));
}

bool owner_is_gone(const fs::path& folder, pid_t pid) {
  if (pid == ::getpid()) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A reused pid: the process that holds it now started after the folder was last changed.
  struct stat folder_info {
  }, process_info{};
  if (::stat(folder.c_str(), &folder_info) != 0) return false;
  std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &process_info) != 0) return false;
  return process_info.st_mtim.tv_sec > folder_info.st_mtim.tv_sec + 2;
}

}  // namespace

std::size_t ScratchFolder::remove_abandoned(const std::string& prefix) {
  return remove_abandoned(prefix, fs::temp_directory_path());
}

std::size_t ScratchFolder::remove_abandoned(const std::string& prefix, const fs::path& parent) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || !entry.is_directory(ec)) continue;
    auto pid = owner_of(name);
    if (!pid || !owner_is_gone(entry.path(), *pid)) continue;
    fs::remove_all(entry.path(), ec);
    if (ec) {
      log_error("Error cleaning up temporary files: " + ec.message());
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace wendral
