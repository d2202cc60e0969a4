// Environ: the run environment that one workflow run or one app session owns and hands to every
// widget call of that run. It holds JSON entries (settings such as CURRENT_TASK_ID, WORKFLOW_ROOT
// and BRANNIC_HEADERS, widget memories) and typed slots for what JSON cannot hold (the "BREAK"
// error of the last failed task, loaded-model caches).
// Tasks of one run may execute side by side and progress callbacks arrive from widget threads, so
// every member locks an internal mutex: any thread may call any member at any time. Values are
// handed out as copies (JSON) or shared pointers (slots), never as references into the map.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/wendral_exception.h"
#include "infra/json.h"

namespace wendral {

// Keys of the environment that more than one layer reads or writes.
namespace environ_keys {
inline constexpr const char* kCurrentTaskId = "CURRENT_TASK_ID";
inline constexpr const char* kWorkflowRoot = "WORKFLOW_ROOT";
inline constexpr const char* kComfyWorkflowRoot = "COMFY_WORKFLOW_ROOT";
inline constexpr const char* kIsCloud = "IS_CLOUD";
inline constexpr const char* kSaveRoot = "SAVE_ROOT";
inline constexpr const char* kBrannicHeaders = "BRANNIC_HEADERS";
inline constexpr const char* kBreak = "BREAK";
inline constexpr const char* kGlobalCacheMode = "GLOBAL_CACHE_MODE";
inline constexpr const char* kGptMemory = "GPT_MEMORY_KEY";
inline constexpr const char* kClaudeMemory = "CLAUDE_MEMORY_KEY";
inline constexpr const char* kDeepSeekMemory = "DEEPSEEK_MEMORY_KEY";
// Slot holding the run's std::shared_ptr<ValueScope> (infra/json_values.h): the owner of the
// foreign objects its snippets hand out as opaque handles, released with the environment (or,
// for an app session, with the session, which puts its own scope in).
inline constexpr const char* kValueScope = "VALUE_SCOPE";
}  // namespace environ_keys

// Keys holding this text (model caches such as "CKPT_CACHE") are never persisted.
bool is_transient_environ_key(std::string_view key);

class Environ {
 public:
  Environ() = default;
  // Starts with the members of a JSON object as entries; anything else gives an empty map.
  explicit Environ(const Json& values);
  Environ(const Environ&) = delete;
  Environ& operator=(const Environ&) = delete;

  // ---- JSON entries ----
  // A copy of the entry, or null when absent.
  Json get(std::string_view key) const;
  // A copy of the entry, or none when absent (an entry holding null is present).
  std::optional<Json> find(std::string_view key) const;
  void set(std::string_view key, Json value);
  // True when a JSON entry or a slot has this key.
  bool contains(std::string_view key) const;
  // Removes the JSON entry and the slot of that key.
  void erase(std::string_view key);
  // Calls fn(entry) with the entry (created as null when absent) while holding the lock, so a
  // read-modify-write (a widget's memory map) is atomic. fn must not call back into this
  // Environ. Returns what fn returns.
  template <class Fn>
  decltype(auto) update(std::string_view key, Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(entry_locked(key));
  }
  // Every JSON entry in insertion order, leaving out transient keys (see above): what a
  // breakpoint state may store.
  Json persistent_values() const;
  // Every JSON entry, transient ones included.
  Json values() const;

  // ---- Typed slots (values that are not JSON) ----
  // Stores `value` under `key`, replacing any slot there.
  template <class T>
  void set_slot(std::string_view key, std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    slots_[std::string(key)] = std::move(value);
  }
  // The slot's value when it holds a std::shared_ptr<T>, else null.
  template <class T>
  std::shared_ptr<T> slot(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(std::string(key));
    if (it == slots_.end()) return nullptr;
    auto* held = std::any_cast<std::shared_ptr<T>>(&it->second);
    return held ? *held : nullptr;
  }
  // The slot's value, made with make() under the lock when the slot is absent or holds another
  // type. Model caches use it so two parallel tasks share one cache.
  template <class T>
  std::shared_ptr<T> slot_or_create(std::string_view key,
                                    const std::function<std::shared_ptr<T>()>& make) {
    std::lock_guard lock(mutex_);
    std::any& held = slots_[std::string(key)];
    if (auto* existing = std::any_cast<std::shared_ptr<T>>(&held); existing && *existing)
      return *existing;
    auto created = make();
    held = created;
    return created;
  }

  // ---- The "BREAK" entry: the error of the last task that failed ----
  // Kept as the slot "BREAK" holding a std::shared_ptr<const WendralException>, so comparing
  // the slot's pointer before and after a wave tells whether any task of the wave failed.
  void set_break(const WendralException& error);
  std::optional<WendralException> break_error() const;
  bool has_break() const;
  void clear_break();

 private:
  Json& entry_locked(std::string_view key);

  mutable std::mutex mutex_;
  Json entries_ = Json::object();
  std::map<std::string, std::any, std::less<>> slots_;
};

}  // namespace wendral
