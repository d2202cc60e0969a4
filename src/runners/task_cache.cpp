/*
 * Keeps widget outputs per run in one JSON file, cache/<run name>.json, under keys
 * "<run>:<task>_hash" and "<run>:<task>_result". lookup creates the file under its lock if it is
 * missing, then reads it and returns the result only when the stored hash equals the given one.
 * store holds the file lock across reading, setting both keys and rewriting the file.
 */
#include "runners/task_cache.h"

#include <stdexcept>

#include "infra/files.h"
#include "infra/log.h"

namespace wendral {

namespace {

const std::filesystem::path kCacheFolder = "cache";

Json read_cache_object(const std::filesystem::path& path) {
  Json content = read_json_file(path);
  // Anything but an object throws, in lookup and in store alike, so such a file is never
  // overwritten.
  if (!content.is_object())
    throw std::runtime_error("the task cache " + path.string() + " is not an object");
  return content;
}

}  // namespace

TaskCache::TaskCache(const std::string& run_name)
    : run_name_(run_name), path_(kCacheFolder / (run_name + ".json")) {}

std::string TaskCache::key(const std::string& task_name, const char* suffix) const {
  std::string out;
  // The 8 extra characters cover ':' and the longer suffix "_result".
  out.reserve(run_name_.size() + task_name.size() + 8);
  out += run_name_;
  out += ':';
  out += task_name;
  out += suffix;
  return out;
}

std::optional<Json> TaskCache::lookup(const std::string& task_name, const std::string& hash) const {
  {
    FileLock lock(path_);
    if (!std::filesystem::exists(path_)) write_json_file(path_, Json::object());
  }
  // Read outside the lock: writers replace the file by renaming, so a read sees a whole file.
  Json content = read_cache_object(path_);
  auto stored_hash = content.find(key(task_name, "_hash"));
  // A missing or different hash means the inputs changed since the last store, so the widget runs
  // again.
  if (stored_hash == content.end() || *stored_hash != hash) return std::nullopt;
  std::string result_key = key(task_name, "_result");
  auto result = content.find(result_key);
  // A hash without its result is a half-edited file; run the widget rather than fail.
  if (result == content.end()) return std::nullopt;
  log_info("Use cached outputs of " + result_key);
  // The result is moved out of the local copy instead of being copied again.
  return std::move(*result);
}

void TaskCache::store(const std::string& task_name, const std::string& hash,
                      const Json& outputs) const {
  FileLock lock(path_);
  Json content = std::filesystem::exists(path_) ? read_cache_object(path_) : Json::object();
  content[key(task_name, "_hash")] = hash;
  content[key(task_name, "_result")] = outputs;
  DumpOptions options;
  options.indent = 2;
  write_json_file(path_, content, options);
}

std::filesystem::path exclusive_task_lock_path(const std::string& run_name) {
  return kCacheFolder / (run_name + "_exclusive_task.lock");
}

}  // namespace wendral
