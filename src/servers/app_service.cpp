#include "servers/app_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/files.h"
#include "infra/json.h"
#include "servers/project_tree.h"
#include "utils/automata_load.h"
#include "utils/hash_value.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLatest = "latest";
constexpr const char* kAutomataFile = "automata.json";
constexpr const char* kReactflowFile = "reactflow.json";
constexpr const char* kMetadataFile = "metadata.json";
constexpr const char* kSaveLockFile = "lock.lock";

// ---- Request members ----

const Json& body_object(const http::Request& request) {
  const Json& body = request.json();
  if (!body.is_object()) {
    throw http::RequestValidationError({"body"}, "value is not a valid dict", "type_error.dict");
  }
  return body;
}

// A member the endpoint cannot do without: its absence fails the request with status 500.
const Json& required_member(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end())
    throw std::runtime_error(std::string("missing request member '") + name + "'");
  return *it;
}

const std::string& text_member(const Json& value, const char* name) {
  if (!value.is_string()) {
    throw http::RequestValidationError({"body", name}, "str type expected", "type_error.str");
  }
  return value.get_ref<const std::string&>();
}

// ---- Confinement ----

bool is_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// True when `path`, with every link followed, lies below `root`: a link planted in the tree
// must not carry a save or a read out of it.
bool resolves_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) return false;
  fs::path real = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) return false;
  auto [root_end, unused] =
      std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  return root_end == real_root.end() && real != real_root;
}

// <app root>/<app id>/<version>, refused with 400 unless both names are single components and
// the folder stays inside the caller's app root.
fs::path version_folder(const http::Request& request, const std::string& app_id,
                        const std::string& version) {
  if (!is_path_component(app_id)) throw http::HttpError(400, "Invalid app_id");
  if (!is_path_component(version)) throw http::HttpError(400, "Invalid version_name");
  const fs::path root = compute_root_path("app", request);
  fs::path folder = root / app_id / version;
  if (!resolves_inside(folder, root)) throw http::HttpError(400, "Invalid app_id");
  return folder;
}

std::string app_id_member(const Json& body) {
  return text_member(required_member(body, "app_id"), "app_id");
}

std::string version_name_member(const Json& body) {
  auto it = body.find("version_name");
  if (it == body.end()) return kLatest;
  return text_member(*it, "version_name");
}

// ---- Stored files ----

// App files keep non-ASCII characters as they are.
void write_document(const fs::path& path, const Json& value) {
  DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  write_json_file(path, value, options);
}

Json read_document_or_empty(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  return read_json_file(path);
}

// An app without states and without context has nothing worth keeping.
bool is_empty_automata(const Json& automata) {
  if (!automata.is_object()) return !is_true(automata);
  for (const char* part : {"blocks", "context"}) {
    auto it = automata.find(part);
    if (it != automata.end() && is_true(*it)) return false;
  }
  return true;
}

Json reactflow_record(const Json& body) {
  return Json{{"config", required_member(body, "config")},
              {"reactflow", required_member(body, "reactflow")}};
}

double change_time(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error("cannot examine " + path.filename().string());
  }
  return static_cast<double>(info.st_ctim.tv_sec) + static_cast<double>(info.st_ctim.tv_nsec) / 1e9;
}

// ---- Endpoints ----

void save(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const std::string app_id = app_id_member(body);
  const Json& automata = required_member(body, "automata");
  Json reactflow = reactflow_record(body);
  if (is_empty_automata(automata)) {
    response.json({{"success", false}, {"message", "empty tavrix"}});
    return;
  }
  const fs::path folder = version_folder(request, app_id, kLatest);
  fs::create_directories(folder);

  // The item list shows when an app was last saved; metadata.json exists once the app was
  // created as a project item, and a save never creates it.
  const fs::path metadata_path = folder / kMetadataFile;
  std::error_code ec;
  if (fs::exists(metadata_path, ec)) {
    Json metadata = read_json_file(metadata_path);
    if (!metadata.is_object()) throw std::runtime_error("metadata.json is not a JSON object");
    metadata["update_time"] = ctime_text(std::time(nullptr));
    write_document(metadata_path, metadata);
  }

  NamedFileLock lock(folder / kSaveLockFile);
  write_document(folder / kAutomataFile, automata);
  write_document(folder / kReactflowFile, reactflow);
  response.json({{"success", true}});
}

void release(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const std::string app_id = app_id_member(body);
  const Json& automata = required_member(body, "automata");
  const Json& metadata = required_member(body, "metadata");
  Json reactflow = reactflow_record(body);
  std::string version_name;
  if (auto it = body.find("version_name"); it != body.end()) {
    version_name = text_member(*it, "version_name");
    if (!version_name.empty() && !is_path_component(version_name)) {
      throw http::HttpError(400, "Invalid version_name");
    }
  }
  // The whole request names the folder: the same release sent again rewrites the same folder.
  const fs::path folder =
      version_folder(request, app_id, version_name + "(" + hash_dict(body) + ")");
  fs::create_directories(folder);
  write_document(folder / kAutomataFile, automata);
  write_document(folder / kReactflowFile, reactflow);
  write_document(folder / kMetadataFile, metadata);
  response.json({{"success", true}});
}

void get_version_list(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  auto value = body.find("app_id");
  if (value == body.end() || value->is_null() ||
      (value->is_string() && value->get_ref<const std::string&>().empty())) {
    throw http::HttpError(400, "flow_id is required");
  }
  const std::string& app_id = text_member(*value, "app_id");
  if (!is_path_component(app_id)) throw http::HttpError(400, "Invalid app_id");
  const fs::path root = compute_root_path("app", request);
  const fs::path folder = root / app_id;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw http::HttpError(404, "Flow ID not found");
  if (!resolves_inside(folder, root)) throw http::HttpError(400, "Invalid app_id");

  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
  // The editor shows the first listed entry first and the others newest-looking first.
  if (entries.size() > 2) std::reverse(entries.begin() + 1, entries.end());
  Json data = Json::array();
  for (const auto& entry : entries) {
    data.push_back(
        {{"version_name", entry.filename().string()}, {"create_time", change_time(entry)}});
  }
  response.json({{"data", std::move(data)}});
}

void get_automata(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const fs::path folder = version_folder(request, app_id_member(body), version_name_member(body));
  response.json({{"data", read_document_or_empty(folder / kAutomataFile)}});
}

void get_flow(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const fs::path folder = version_folder(request, app_id_member(body), version_name_member(body));
  Json flow = read_document_or_empty(folder / kReactflowFile);
  if (!flow.is_object()) throw std::runtime_error("reactflow.json is not a JSON object");
  flow["metadata"] = read_document_or_empty(folder / kMetadataFile);
  response.json(flow);
}

}  // namespace

void register_app_service(http::Router& router) {
  router.post("/api/app/save", save)
      .post("/api/app/release", release)
      .post("/api/app/get_version_list", get_version_list)
      .post("/api/app/get_automata", get_automata)
      .post("/api/app/get_flow", get_flow);
}

}  // namespace wendral
