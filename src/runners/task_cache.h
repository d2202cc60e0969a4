// The task-result cache: one JSON object per run name in "cache/<run name>.json" (relative to the
// working directory), holding per task "<run name>:<task name>_hash" (the hash of its evaluated
// inputs) and "<run name>:<task name>_result" (its outputs). Every read-modify-write holds the
// file lock "<file>.lock", so threads and processes sharing the working directory may use it at
// once; the file is replaced atomically, so a failed write leaves the earlier content.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "infra/json.h"

namespace wendral {

class TaskCache {
 public:
  // REQUIRES: `run_name` is a single safe path component (Runner::set_run_name makes it so).
  explicit TaskCache(const std::string& run_name);

  const std::filesystem::path& path() const { return path_; }

  // The stored outputs of `task_name` when its stored hash equals `hash`. Creates the file
  // holding {} (and its folder) when missing. Throws std::runtime_error when the file cannot be
  // read as JSON.
  std::optional<Json> lookup(const std::string& task_name, const std::string& hash) const;

  // Sets the task's hash and result entries and writes the whole file back with an indent of 2.
  // Throws std::runtime_error (the file unchanged) when it cannot be read or written.
  void store(const std::string& task_name, const std::string& hash, const Json& outputs) const;

 private:
  std::string key(const std::string& task_name, const char* suffix) const;

  std::string run_name_;
  std::filesystem::path path_;
};

// "cache/<run name>_exclusive_task.lock": held while an exclusive_mode widget runs.
std::filesystem::path exclusive_task_lock_path(const std::string& run_name);

}  // namespace wendral
