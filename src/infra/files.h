// Files of the project tree: whole-file reads, atomic writes and advisory locks.
// A write goes to a temporary file in the same folder, is flushed to disk and renamed over the
// target, so a crash leaves the old or the new content, never half of one. All functions are
// safe to call from any thread; a FileLock serialises threads and processes alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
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

// True when `name` has the form of write_file_atomic's temporary files, whoever wrote it.
bool is_write_temp_name(std::string_view name);

// True when `file` is the temporary file of a write that can no longer finish: its name has the
// form write_file_atomic gives it (".<name>.tmp<pid>_<n>") and the process <pid> is gone, or
// started after the file was last written (the pid was reused). A live writer's file is never
// stale. Start-up removes such files: a killed save leaves them, and they may hold keys.
bool is_stale_write_temp(const fs::path& file);

// ---- Folders changed whole ----
// A folder of the project tree (a version, an item, a dependency) is placed, replaced or removed
// through hidden siblings named ".<name>.<step>_<pid>_<random>", so that a crash at any moment
// leaves either the old folder or the new one, and the start that follows can tell which:
//   staging  the new content being filled; never complete enough to keep once its owner is gone
//   aside    the old content moved out of the way by a replace; put back when the new one did
//            not arrive
//   removing an item being deleted
// Hidden entries are never items or versions: listings skip every name beginning with ".".

// Fills a fresh staging sibling of `target` with `fill(staging)` and renames it into place. When
// `target` exists and `replace` is true the old folder is renamed aside first and removed once
// the new one is in; when it exists and `replace` is false, throws std::runtime_error ("... already
// exists") and leaves it alone. The staging folder goes on every failure. The parent must exist.
void place_folder(const fs::path& target, const std::function<void(const fs::path&)>& fill,
                  bool replace);

// Deletes `folder` whole: renamed aside at once (so it is never seen half-deleted), then removed.
// A remnant that cannot be removed now (a writer still adding a file) is logged and left hidden
// for the next start. Throws std::runtime_error when the rename fails.
void remove_folder(const fs::path& folder);

// Start-up: in `folder`'s entries, finishes or rolls back what an interrupted change of a folder
// left behind when the process that made it is gone: stale staging and removing siblings go, an
// aside sibling goes when its folder is in place and is renamed back otherwise. Also takes the
// ".<name>.restoring_<hex>" folders an older studio left. Gives the number of entries settled;
// each is logged.
std::size_t settle_interrupted_changes(const fs::path& folder);

// True when `name` is one of the hidden siblings above (of any process, also an older studio's).
bool is_change_sibling(std::string_view name);

// Fault injection for crash tests: the setting WENDRAL_FAULT_AT, read once from the process
// environment, names a step ("replace:aside" and the like); reaching it kills the process with
// SIGKILL, as a power cut or kill -9 would. Unset, this costs one comparison.
void fault_point(std::string_view step);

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
