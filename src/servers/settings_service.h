// Settings: settings.json in the working directory and the environment entries it carries
// ("envs": name to value). Loading and saving go through two endpoints; a save replaces the file
// atomically (a crash leaves the old file) and exports the entries at once. Saves are serialised
// by a lock, so concurrent saves leave the one written last. "Exporting" puts the entries into the
// configuration snapshot (infra/config_env.h), never into the process environment, so request
// threads that read configuration or start child processes race with nothing. The folder-linking
// operations make one folder show the content of another.
#pragma once

#include <filesystem>
#include <vector>

#include "infra/json.h"
#include "servers/http/router.h"

namespace wendral {

inline constexpr const char* kSettingsPath = "settings.json";

// The environment text of a settings value: strings as they are; other values as Python's str()
// writes them ("5", "1.5", "True", "None"; arrays and objects as their JSON text).
std::string env_text(const Json& value);

// Publishes every entry of `envs` (an object) whose name is not empty as one new configuration
// snapshot.
void export_envs(const Json& envs);

// The load reply: the settings object with "envs" as [{"key", "value"}, ...] in the file's order.
// Throws std::runtime_error when the file is not a JSON object with an "envs" object.
Json load_settings(const std::filesystem::path& path = kSettingsPath);

// Writes a save request (its "envs" an array of {"key", "value"}; a later key wins) to the file
// on one line, non-ASCII escaped, and exports the entries. Throws http::HttpError 422 when
// "envs" is not such an array; nothing is written then.
void save_settings(const Json& request, const std::filesystem::path& path = kSettingsPath);

// "/api/settings/env/load" (GET and POST) and "/api/settings/env/save" (POST).
void register_settings(http::Router& router);

// Makes `destination` show `source`: a link when the destination is missing (a broken link there
// is replaced), or, for two folders, the same for each entry recursively. Never replaces an
// existing entry; failures are logged, not raised.
void create_symlinks(const std::filesystem::path& source, const std::filesystem::path& destination);

// Gives `first` links to every entry of `second` that it lacks. Nothing when both are one folder.
void sync_folders(const std::filesystem::path& first, const std::filesystem::path& second);

// Adds to `first` each top-level member of `second` it lacks (existing members win) and returns it.
Json& merge_dicts(Json& first, const Json& second);

// Merges the JSON objects of `paths` in order with merge_dicts and writes the result (indent 4).
void merge_json_files(const std::vector<std::filesystem::path>& paths,
                      const std::filesystem::path& output);

}  // namespace wendral
