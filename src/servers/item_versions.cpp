/*
 * Helpers for item folders that hold named versions. They check ids and version names as single
 * path components, refusing bad ones with 400. They also build version folder names and records,
 * list the version folders with their change times, and write a new version folder through a
 * staging folder.
 */
#include "servers/item_versions.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "infra/files.h"
#include "servers/http/response.h"
#include "utils/hash_value.h"
#include "utils/truth.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// The ctime as fractional seconds; empty when stat fails.
std::optional<double> change_time(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_ctim.tv_sec) + static_cast<double>(info.st_ctim.tv_nsec) / 1e9;
}

}  // namespace

void require_component(std::string_view name, const char* what) {
  if (!is_path_component(name)) throw http::HttpError(400, std::string("Invalid ") + what);
}

fs::path item_folder(const fs::path& root, const std::string& id, const char* what) {
  require_component(id, what);
  auto folder = confine_component(root, id);
  if (!folder) throw http::HttpError(400, std::string("Invalid ") + what);
  return *folder;
}

Json reactflow_record(const Json& request) {
  return Json{{"config", request["config"]}, {"reactflow", request["reactflow"]}};
}

bool is_empty_document(const Json& document, std::initializer_list<const char*> parts) {
  if (!document.is_object()) return !is_true(document);
  for (const char* part : parts) {
    auto it = document.find(part);
    if (it != document.end() && is_true(*it)) return false;
  }
  return true;
}

// A null member and an empty string get the same "flow_id is required", whatever `member` names.
// The returned reference points into `request`, which must outlive it.
const std::string& listed_item_id(const Json& request, const char* member) {
  const Json& value = request[member];
  if (value.is_null() || value.get_ref<const std::string&>().empty()) {
    throw http::HttpError(400, "flow_id is required");
  }
  const std::string& id = value.get_ref<const std::string&>();
  require_component(id, member);
  return id;
}

std::string release_folder_name(const std::string& version_name, const Json& sent_request) {
  // The empty name is the default; anything else must be a folder name of its own.
  if (!version_name.empty()) require_component(version_name, "version_name");
  // An empty name gives "(<hash>)" and "v1" gives "v1(<hash>)".
  return version_name + "(" + hash_dict(sent_request) + ")";
}

std::vector<fs::path> version_folders(const fs::path& item_folder, const char* document) {
  std::vector<fs::path> entries;
  // directory_iterator throws when the folder cannot be opened; the error_code keeps a failing
  // document check from throwing, so that entry is skipped.
  for (const auto& entry : fs::directory_iterator(item_folder)) {
    if (entry.path().filename().native().starts_with('.')) continue;
    std::error_code ec;
    if (!fs::is_regular_file(entry.path() / document, ec)) continue;
    entries.push_back(entry.path());
  }
  return entries;
}

Json version_list(const fs::path& item_folder, const char* document) {
  std::vector<fs::path> entries = version_folders(item_folder, document);
  // With three or more entries the first stays and the rest are reversed: [a, b, c] becomes [a, c,
  // b]. Two entries keep their order.
  if (entries.size() > 2) std::reverse(entries.begin() + 1, entries.end());
  Json data = Json::array();
  for (const auto& entry : entries) {
    auto time = change_time(entry);
    if (!time) continue;  // gone since it was listed
    data.push_back({{"version_name", entry.filename().string()}, {"create_time", *time}});
  }
  return data;
}

void write_version_folder(const fs::path& folder,
                          const std::function<void(const fs::path&)>& fill) {
  fs::create_directories(folder.parent_path());
  // `fill` writes into the staging path that `place_folder` hands over; the fault point runs only
  // after `fill` returns.
  place_folder(folder, [&](const fs::path& staging) {
    fill(staging);
    fault_point("release:written");
  }, true);
}

}  // namespace wendral
