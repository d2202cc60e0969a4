// Files of the project tree: whole-file reads, atomic writes and advisory locks.
// A write goes to a temporary file in the same folder, is flushed to disk and renamed over the
// target, so a crash leaves the old or the new content, never half of one. All functions are
// safe to call from any thread; a FileLock serialises threads and processes alike.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace wendral {

namespace fs = std::filesystem;

// The whole file; throws std::runtime_error naming the path when it cannot be read.
std::string read_file(const fs::path& path);
std::optional<std::string> try_read_file(const fs::path& path);

// Replaces `path` with `content` atomically; creates missing parent folders.
// Throws std::runtime_error naming the path on failure, leaving the old file in place.
void write_file_atomic(const fs::path& path, std::string_view content);

// True when `file` is the temporary file of a write that can no longer finish: its name has the
// form write_file_atomic gives it (".<name>.tmp<pid>_<n>") and the process <pid> is gone, or
// started after the file was last written (the pid was reused). A live writer's file is never
// stale. Start-up removes such files: a killed save leaves them, and they may hold keys.
bool is_stale_write_temp(const fs::path& file);

// Reads a JSON file; throws std::runtime_error naming the path when it is missing or malformed.
Json read_json_file(const fs::path& path);

// Writes `value` with Python's json.dump text for the given options, atomically.
void write_json_file(const fs::path& path, const Json& value, const DumpOptions& options = {});

// An exclusive advisory lock held on "<path>.lock" (created when missing) for the lifetime of
// the object. Blocks until the lock is free, or until `timeout` passes (then throws).
class FileLock {
 public:
  explicit FileLock(const fs::path& path);
  FileLock(const fs::path& path, std::chrono::milliseconds timeout);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // The lock file that guards `path`.
  static fs::path lock_path_for(const fs::path& path);

 private:
  int fd_ = -1;
};

// An exclusive advisory lock on exactly `lock_file` (for locks with a name of their own).
class NamedFileLock {
 public:
  explicit NamedFileLock(const fs::path& lock_file);
  ~NamedFileLock();
  NamedFileLock(const NamedFileLock&) = delete;
  NamedFileLock& operator=(const NamedFileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace wendral
