/*
 * Implements the locked run environment. JSON entries live in one object and values of any type
 * live in a map of type-erased slots, with every member taking the single mutex. The BREAK error
 * exists only as a slot, so set_break, break_error and has_break reuse the slot templates, and
 * clear_break erases the slot under its own lock.
 */
#include "utils/environ.h"

namespace wendral {

bool is_transient_environ_key(std::string_view key) {
  return key.find("_CACHE") != std::string_view::npos;
}

// Anything but an object leaves entries_ as the default empty object.
Environ::Environ(const Json& values) {
  if (values.is_object()) entries_ = values;
}

// The caller must already hold mutex_, as update does. operator[] creates the entry as null when
// it is absent.
Json& Environ::entry_locked(std::string_view key) {
  return entries_[std::string(key)];
}

Json Environ::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // A stored null and an absent key look the same here. find tells them apart.
  return it == entries_.end() ? Json(nullptr) : *it;
}

std::optional<Json> Environ::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

void Environ::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  entries_[std::string(key)] = std::move(value);
}

bool Environ::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // A key that has only a slot still counts as present.
  return entries_.contains(key) || slots_.contains(key);
}

void Environ::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  entries_.erase(std::string(key));
  if (auto it = slots_.find(key); it != slots_.end()) slots_.erase(it);
}

Json Environ::persistent_values() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (!is_transient_environ_key(it.key())) out[it.key()] = it.value();
  return out;
}

Json Environ::values() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void Environ::set_break(const WendralException& error) {
  // Each call stores a newly made pointer, so even an identical error gives a different slot
  // pointer for the wave comparison.
  set_slot(environ_keys::kBreak, std::make_shared<const WendralException>(error));
}

std::optional<WendralException> Environ::break_error() const {
  auto error = slot<const WendralException>(environ_keys::kBreak);
  if (!error) return std::nullopt;
  return *error;
}

bool Environ::has_break() const {
  return slot<const WendralException>(environ_keys::kBreak) != nullptr;
}

void Environ::clear_break() {
  std::lock_guard lock(mutex_);
  // slots_ compares with std::less<>, so the lookup takes the view without building a string.
  if (auto it = slots_.find(std::string_view(environ_keys::kBreak)); it != slots_.end())
    slots_.erase(it);
}

}  // namespace wendral
