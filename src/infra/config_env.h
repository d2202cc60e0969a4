// The studio's configuration variables: one immutable snapshot of name -> value that every thread
// reads without locks and that a change (a settings save, a start-up value) replaces as a whole.
// It starts as a copy of the process environment taken at start-up, before any thread runs;
// later values are written over it, the last write of a name winning, as exporting them into
// the environment would. Nothing writes the process environment after start-up: child processes
// get their environment from `child_environment()`, the embedded interpreter's os.environ follows
// through a listener.
// Every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendral {

struct ConfigSnapshot {
  std::map<std::string, std::string, std::less<>> values;
  // Grows with every change, so a cache can tell whether it mirrors the current snapshot.
  std::uint64_t generation = 0;

  std::optional<std::string> get(std::string_view name) const;
};

// Copies the process environment into the configuration, dropping every value set since. Called
// once by main() before any thread starts; tests call it again to start from a clean slate.
// Until it runs, the first read copies the environment itself.
void init_config_from_environment();

// The current snapshot (never null). Hold the pointer for a consistent view of several values.
std::shared_ptr<const ConfigSnapshot> config_snapshot();

// One variable of the current snapshot; empty when unset.
std::optional<std::string> config_env(std::string_view name);
// The variable, or `fallback` when it is unset or empty.
std::string config_env_or(std::string_view name, std::string_view fallback);

// Sets values (a start-up value such as CUDA_VISIBLE_DEVICES, or a test's); an empty optional
// removes the name. One new snapshot for the whole map.
void set_config_values(const std::map<std::string, std::optional<std::string>>& values);

// The settings entries of a save or of the start. Names missing from `entries` keep their last
// value until a restart, as they did when entries went into the process environment.
void publish_settings_entries(const std::map<std::string, std::string>& entries);

// "NAME=value" texts of the current snapshot (or of `snapshot`), for a child process's
// environment.
std::vector<std::string> child_environment();
std::vector<std::string> child_environment(const ConfigSnapshot& snapshot);

// A null-terminated array of pointers into `texts` (from child_environment()), as posix_spawn
// and execve take it. Valid while `texts` lives unchanged.
std::vector<char*> environment_pointers(std::vector<std::string>& texts);

// Called with the new snapshot after every change, on the changing thread, while changes are
// held off: listeners see the snapshots in order. Registering calls the listener at once with
// the current snapshot, so a cache registered late starts in step. A listener must not change
// the configuration.
using ConfigListener = void (*)(const ConfigSnapshot&);
void add_config_listener(ConfigListener listener);

// Sets values for its own lifetime and puts the previous ones back when it ends: how a test
// points the studio at its fakes. Not for concurrent use with other changes of the same names.
class ScopedConfigValues {
 public:
  ScopedConfigValues() = default;
  explicit ScopedConfigValues(const std::map<std::string, std::optional<std::string>>& values);
  ~ScopedConfigValues();
  ScopedConfigValues(const ScopedConfigValues&) = delete;
  ScopedConfigValues& operator=(const ScopedConfigValues&) = delete;

  // Sets (or with an empty optional removes) one more name; its value before the first change
  // made through this object is the one restored.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace wendral
