/*
 * Serves the two settings endpoints and carries out the load and save of the settings file, plus
 * helpers that link folders and merge JSON files. A load reads the file, requires an "envs" object
 * and turns it into an array of key/value pairs for the editor. A save does the reverse: it checks
 * the whole array and folds it into an object before taking save_mutex, then writes the file and
 * publishes the entries as one configuration snapshot. create_symlinks recurses into folders that
 * already exist at the destination, and sync_folders applies it to each entry of the second
 * folder.
 */
#include "servers/settings_service.h"

#include <map>
#include <mutex>

#include "infra/config_env.h"
#include "infra/files.h"
#include "infra/log.h"
#include "servers/http/request_record.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// ---- Request records ----

// The settings object as the load answer gives it: any object, its members kept in the order
// sent, since the file keeps them so. Its "envs" is checked by save_settings before anything is
// written, and a refusal there (no "envs" included) is a server error.
RecordSchemaRef save_request() {
  return http::request_record("SaveSettingsRequest", {});
}

void handle_load(const http::Request& request, http::Response& response);
void handle_save(const http::Request& request, http::Response& response);

}  // namespace

// ---- Routes ----

void register_settings(http::Router& router) {
  // The load answers GET and POST with the same handler. The save body passes the record validator
  // first, which keeps unknown members, so extra top-level settings survive the round trip into
  // the file.
  router.route({"GET", "POST"}, "/api/settings/env/load", handle_load)
      .post("/api/settings/env/save", handle_save,
            {.body = http::record_validator(save_request(), http::UnknownMembers::keep)});
}

namespace {

// Held across both the file write and the snapshot publication, so when two saves race, the file
// and the published entries come from the same save.
std::mutex save_mutex;

// Refuses a name that is empty or holds '=' or a NUL, which an environment entry name cannot hold;
// for example "A=B" fails.
bool exportable_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Json read_settings_object(const fs::path& path) {
  Json content = read_json_file(path);
  // Only the shape is checked: the file must be an object whose "envs" is itself an object, and
  // its other members are returned as they are.
  if (!content.is_object() || !content.contains("envs") || !content["envs"].is_object()) {
    throw std::runtime_error(path.string() + " has no \"envs\" object");
  }
  return content;
}

void handle_load(const http::Request&, http::Response& response) {
  response.json(load_settings());
}

void handle_save(const http::Request& request, http::Response& response) {
  save_settings(request.json());
  response.json(Json{{"success", true}});
}

}  // namespace

// Examples: "abc" stays abc without quotes, true gives "True", null gives "None", and 5 or [1,2]
// give their JSON text through dumps.
std::string env_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return dumps(value);
}

// Empty names are dropped silently. Other bad names, and values whose text holds a NUL, are logged
// and skipped rather than thrown, so one bad entry never stops the rest. The std::map orders the
// entries by name.
void export_envs(const Json& envs) {
  std::map<std::string, std::string> entries;
  for (const auto& [key, value] : envs.items()) {
    if (key.empty()) continue;
    std::string text = env_text(value);
    if (!exportable_name(key) || text.find('\0') != std::string::npos) {
      log_warning("settings entry " + key + " cannot be put into the environment");
      continue;
    }
    entries[key] = std::move(text);
  }
  // One snapshot for the whole save: no reader ever sees half of it.
  publish_settings_entries(entries);
}

// Turns {"envs": {"A": 1, "B": "x"}} into {"envs": [{"key": "A", "value": 1}, {"key": "B",
// "value": "x"}]}, in the object's iteration order, and leaves the other members untouched.
Json load_settings(const fs::path& path) {
  Json content = read_settings_object(path);
  Json envs = Json::array();
  for (const auto& [key, value] : content["envs"].items()) {
    envs.push_back(Json{{"key", key}, {"value", value}});
  }
  content["envs"] = std::move(envs);
  return content;
}

void save_settings(const Json& request, const fs::path& path) {
  if (!request.is_object()) {
    throw http::RequestValidationError({Json("body")}, "Input should be a valid dictionary",
                                       "dict_type");
  }
  // Everything is checked before the file is touched: a refused save leaves the old settings.
  auto it = request.find("envs");
  // A missing "envs" becomes a plain runtime_error whose text is just the member name.
  if (it == request.end()) throw std::runtime_error("'envs'");
  if (!it->is_array()) throw std::runtime_error("envs must be an array of key/value objects");
  Json envs = Json::object();
  for (const Json& element : *it) {
    if (!element.is_object() || !element.contains("key") || !element.contains("value")) {
      throw std::runtime_error("every envs element needs a key and a value");
    }
    const Json& key = element["key"];
    if (!key.is_string()) throw std::runtime_error("an envs key must be a string");
    std::string name = key.get<std::string>();
    // An empty name passes here and is kept in the file, but export_envs leaves it out when
    // publishing.
    if (!name.empty() && !exportable_name(name)) {
      throw std::runtime_error("illegal environment variable name: " + name);
    }
    // The value is checked in the same env_text form that export_envs publishes, so a value that
    // export would refuse is refused before anything is written.
    if (env_text(element["value"]).find('\0') != std::string::npos) {
      throw std::runtime_error("embedded null byte in the value of " + name);
    }
    // Example: [{"key": "A", "value": 1}, {"key": "A", "value": 2}] stores A as 2.
    envs[name] = element["value"];  // a later element with the same key wins
  }
  // The rest of the request is copied as it came, so any other members are written to the file
  // beside the rebuilt "envs" object.
  Json content = request;
  content["envs"] = std::move(envs);

  // Locking only after the checks keeps refused saves from waiting. The write comes before the
  // export, so a write that throws publishes nothing.
  std::lock_guard lock(save_mutex);
  write_json_file(path, content);
  export_envs(content["envs"]);
}

void create_symlinks(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // exists follows links, so a dangling link reads as missing while symlink_status still sees the
  // link itself. That case removes the link before a new one is made.
  auto status = fs::symlink_status(destination, ec);
  bool exists = fs::exists(destination, ec);
  if (!exists && fs::is_symlink(status)) {
    fs::remove(destination, ec);
    log_info("Remove invalid symlink '" + destination.string() + "'.");
  }
  // A missing destination gets one link to the whole source: a directory link when the source is a
  // folder. An error is logged and ends the call.
  if (!exists) {
    bool folder = fs::is_directory(source, ec);
    if (folder) {
      fs::create_directory_symlink(source, destination, ec);
    } else {
      fs::create_symlink(source, destination, ec);
    }
    if (ec) {
      log_error("Failed to create symlink for '" + destination.string() + "': " + ec.message());
      return;
    }
    log_info(std::string("Created symlink for ") + (folder ? "directory" : "file") + " '" +
             destination.string() + "'.");
    return;
  }
  // An existing destination is left alone when the source is a file. When the source is a folder,
  // each child is linked into the destination, recursing through the folders that both sides
  // share.
  if (!fs::is_directory(source, ec)) return;
  for (const auto& entry : fs::directory_iterator(source, ec)) {
    create_symlinks(entry.path(), destination / entry.path().filename());
  }
}

void sync_folders(const fs::path& first, const fs::path& second) {
  std::error_code ec;
  // Both paths are made absolute and compared both lexically and by filesystem identity, so "x"
  // against "x/../x", or two routes to one folder, skip the work. Errors stay in ec and are not
  // raised.
  fs::path a = fs::absolute(first, ec);
  fs::path b = fs::absolute(second, ec);
  if (a.lexically_normal() == b.lexically_normal() || fs::equivalent(a, b, ec)) {
    log_info("The two folder paths are the same, skipping operation.");
    return;
  }
  for (const auto& entry : fs::directory_iterator(b, ec)) {
    create_symlinks(entry.path(), a / entry.path().filename());
  }
}

// Works on top-level members only: a nested object that exists in both is not merged, and the one
// in `first` is kept whole.
Json& merge_dicts(Json& first, const Json& second) {
  for (const auto& [key, value] : second.items()) {
    if (!first.contains(key)) first[key] = value;
  }
  return first;
}

// Because earlier files win, the first path takes priority: {"a":1} followed by {"a":2,"b":3}
// gives {"a":1,"b":3}.
void merge_json_files(const std::vector<fs::path>& paths, const fs::path& output) {
  Json merged = Json::object();
  for (const fs::path& path : paths) merge_dicts(merged, read_json_file(path));
  DumpOptions options;
  options.indent = 4;
  write_json_file(output, merged, options);
  log_info("JSON files have been merged into " + output.string());
}

}  // namespace wendral
