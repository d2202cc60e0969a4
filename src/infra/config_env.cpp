#include "infra/config_env.h"

#include <mutex>

extern char** environ;

namespace wendral {

namespace {

// Writers are serialised by `mutex` and build a new snapshot from `values`; readers only load
// the published pointer. A function-local instance, so that code running before main() may read.
struct Config {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
  bool environment_read = false;
  std::uint64_t generation = 0;
  std::vector<ConfigListener> listeners;
  // The published snapshot. Readers copy the pointer under a lock of its own, held for a few
  // instructions and never by a publisher while it builds or notifies: libstdc++'s lock-free
  // atomic<shared_ptr> hides its synchronisation from ThreadSanitizer, and the copy is no slower.
  std::mutex current_mutex;
  std::shared_ptr<const ConfigSnapshot> current;

  std::shared_ptr<const ConfigSnapshot> load() {
    std::lock_guard lock(current_mutex);
    return current;
  }
  void store(std::shared_ptr<const ConfigSnapshot> snapshot) {
    std::lock_guard lock(current_mutex);
    current.swap(snapshot);
  }  // the old snapshot, if this was its last owner, is freed outside the lock
};

Config& config() {
  static Config* instance = new Config();  // never destroyed: threads may read during exit
  return *instance;
}

// REQUIRES: config().mutex held.
void read_environment_locked(Config& c) {
  c.values.clear();
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    c.values.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  c.environment_read = true;
}

// REQUIRES: config().mutex held.
void publish_locked(Config& c) {
  if (!c.environment_read) read_environment_locked(c);
  auto snapshot = std::make_shared<ConfigSnapshot>();
  snapshot->values = c.values;
  snapshot->generation = ++c.generation;
  c.store(snapshot);
  for (ConfigListener listener : c.listeners) listener(*snapshot);
}

}  // namespace

std::optional<std::string> ConfigSnapshot::get(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void init_config_from_environment() {
  Config& c = config();
  std::lock_guard lock(c.mutex);
  read_environment_locked(c);
  publish_locked(c);
}

std::shared_ptr<const ConfigSnapshot> config_snapshot() {
  Config& c = config();
  auto snapshot = c.load();
  if (snapshot) return snapshot;
  std::lock_guard lock(c.mutex);
  snapshot = c.load();
  if (snapshot) return snapshot;
  publish_locked(c);
  return c.load();
}

std::optional<std::string> config_env(std::string_view name) {
  return config_snapshot()->get(name);
}

std::string config_env_or(std::string_view name, std::string_view fallback) {
  auto value = config_env(name);
  if (!value || value->empty()) return std::string(fallback);
  return *value;
}

void set_config_values(const std::map<std::string, std::optional<std::string>>& values) {
  Config& c = config();
  std::lock_guard lock(c.mutex);
  if (!c.environment_read) read_environment_locked(c);
  for (const auto& [name, value] : values) {
    if (value) {
      c.values[name] = *value;
    } else {
      c.values.erase(name);
    }
  }
  publish_locked(c);
}

void publish_settings_entries(const std::map<std::string, std::string>& entries) {
  Config& c = config();
  std::lock_guard lock(c.mutex);
  if (!c.environment_read) read_environment_locked(c);
  for (const auto& [name, value] : entries) c.values[name] = value;
  publish_locked(c);
}

std::vector<std::string> child_environment() {
  return child_environment(*config_snapshot());
}

std::vector<std::string> child_environment(const ConfigSnapshot& snapshot) {
  std::vector<std::string> out;
  out.reserve(snapshot.values.size());
  for (const auto& [name, value] : snapshot.values) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> environment_pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void add_config_listener(ConfigListener listener) {
  Config& c = config();
  std::lock_guard lock(c.mutex);
  c.listeners.push_back(listener);
  auto snapshot = c.load();
  if (!snapshot) {
    publish_locked(c);  // calls every listener, this one included
    return;
  }
  listener(*snapshot);
}

ScopedConfigValues::ScopedConfigValues(
    const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) set(name, value);
}

ScopedConfigValues::~ScopedConfigValues() {
  if (!saved_.empty()) set_config_values(saved_);
}

void ScopedConfigValues::set(const std::string& name, std::optional<std::string> value) {
  if (!saved_.contains(name)) saved_.emplace(name, config_env(name));
  set_config_values({{name, std::move(value)}});
}

}  // namespace wendral
