#include "servers/app_service.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include "infra/confine.h"
#include "infra/files.h"
#include "infra/json.h"
#include "servers/http/body_members.h"
#include "servers/item_versions.h"
#include "servers/project_tree.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

using http::required_member;
using http::text_member;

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

// ---- Confinement ----

// The real <app root>/<app id>/<version>, refused with 400 unless both names are single
// components and the folder, links followed, stays inside the caller's app root: a link planted
// in the tree must not carry a save or a read out of it.
fs::path version_folder(const http::Request& request, const std::string& app_id,
                        const std::string& version) {
  require_component(app_id, "app_id");
  require_component(version, "version_name");
  auto folder = confine_path(compute_root_path("app", request), app_id + "/" + version);
  if (!folder) throw http::HttpError(400, "Invalid app_id");
  return *folder;
}

// A file of an existing version folder; a link there that leads out of it is refused the same way.
fs::path stored_file(const fs::path& folder, const char* name) {
  auto file = confine_component(folder, name);
  if (!file) throw http::HttpError(400, "Invalid app_id");
  return *file;
}

// The automata document of a save or release. Only an object can be loaded again: anything else
// is refused before a file is touched.
const Json& automata_member(const Json& body) {
  const Json& automata = required_member(body, "automata");
  if (!automata.is_object()) {
    throw http::RequestValidationError({"body", "automata"}, "value is not a valid dict",
                                       "type_error.dict");
  }
  return automata;
}

std::string app_id_member(const Json& body) {
  return text_member(required_member(body, "app_id"), "app_id");
}

std::string version_name_member(const Json& body) {
  auto it = body.find("version_name");
  if (it == body.end()) return kLatestVersion;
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

Json read_document_or_empty(const fs::path& folder, const char* name) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Json::object();
  const fs::path path = stored_file(folder, name);
  if (!fs::exists(path, ec)) return Json::object();
  return read_json_file(path);
}

// ---- Endpoints ----

void save(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const std::string app_id = app_id_member(body);
  const Json& automata = automata_member(body);
  Json reactflow = reactflow_record(body);
  // An app without states and without context has nothing worth keeping.
  if (is_empty_document(automata, {"blocks", "context"})) {
    response.json({{"success", false}, {"message", "empty tavrix"}});
    return;
  }
  const fs::path folder = version_folder(request, app_id, kLatestVersion);
  fs::create_directories(folder);

  // The item list shows when an app was last saved; metadata.json exists once the app was
  // created as a project item, and a save never creates it.
  const fs::path metadata_path = stored_file(folder, kMetadataFile);
  std::error_code ec;
  if (fs::exists(metadata_path, ec)) {
    Json metadata = read_json_file(metadata_path);
    if (!metadata.is_object()) throw std::runtime_error("metadata.json is not a JSON object");
    metadata["update_time"] = ctime_text(std::time(nullptr));
    write_document(metadata_path, metadata);
  }

  NamedFileLock lock(stored_file(folder, kSaveLockFile));
  write_document(folder / kAutomataFile, automata);
  write_document(folder / kReactflowFile, reactflow);
  response.json({{"success", true}});
}

void release(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const std::string app_id = app_id_member(body);
  const Json& automata = automata_member(body);
  const Json& metadata = required_member(body, "metadata");
  Json reactflow = reactflow_record(body);
  const fs::path folder = version_folder(request, app_id, release_folder_name(body));
  fs::create_directories(folder);
  write_document(folder / kAutomataFile, automata);
  write_document(folder / kReactflowFile, reactflow);
  write_document(folder / kMetadataFile, metadata);
  response.json({{"success", true}});
}

void get_version_list(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const std::string& app_id = listed_item_id(body, "app_id");
  auto folder = confine_component(compute_root_path("app", request), app_id);
  if (!folder) throw http::HttpError(400, "Invalid app_id");
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) throw http::HttpError(404, "Flow ID not found");
  response.json({{"data", version_list(*folder)}});
}

void get_automata(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const fs::path folder = version_folder(request, app_id_member(body), version_name_member(body));
  response.json({{"data", read_document_or_empty(folder, kAutomataFile)}});
}

void get_flow(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const fs::path folder = version_folder(request, app_id_member(body), version_name_member(body));
  Json flow = read_document_or_empty(folder, kReactflowFile);
  if (!flow.is_object()) throw std::runtime_error("reactflow.json is not a JSON object");
  flow["metadata"] = read_document_or_empty(folder, kMetadataFile);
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
