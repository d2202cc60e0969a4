#include "servers/app_service.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include "infra/confine.h"
#include "infra/files.h"
#include "infra/json.h"
#include "servers/http/request_record.h"
#include "servers/item_versions.h"
#include "servers/project_tree.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

using http::member;
using http::member_or;
using http::request_record;
using http::with_record;
using T = FieldType;

constexpr const char* kSaveLockFile = "lock.lock";

// ---- Request records ----

// Only an object can be loaded again as an automata: anything else is refused before a file is
// touched.
RecordSchemaRef save_request() {
  return request_record("SaveAppRequest",
                        {member("app_id", T::string()), member("automata", T::map(T::any())),
                         member("config"), member("reactflow")});
}

RecordSchemaRef release_request() {
  return request_record(
      "ReleaseAppRequest",
      {member("app_id", T::string()), member("automata", T::map(T::any())), member("metadata"),
       member("config"), member("reactflow"), member_or("version_name", T::string(), "")});
}

// A missing or null app_id is answered by the handler (400 "flow_id is required").
RecordSchemaRef version_list_request() {
  return request_record("AppVersionListRequest",
                        {member_or("app_id", T::nullable(T::string()), nullptr)});
}

RecordSchemaRef getter_request() {
  return request_record("GetAppRequest", {member("app_id", T::string()),
                                          member_or("version_name", T::string(), kLatestVersion)});
}

void save(const http::Request& request, http::Response& response);
void release(const http::Request& request, http::Response& response);
void get_version_list(const http::Request& request, http::Response& response);
void get_automata(const http::Request& request, http::Response& response);
void get_flow(const http::Request& request, http::Response& response);

}  // namespace

// ---- Routes ----

void register_app_service(http::Router& router) {
  // Save, release and the getters answer a missing member with 500, like any failure of theirs.
  using http::kMissingIsServerError;
  router.post("/api/app/save", save, with_record(save_request(), kMissingIsServerError))
      .post("/api/app/release", release, with_record(release_request(), kMissingIsServerError))
      .post("/api/app/get_version_list", get_version_list,
            with_record(version_list_request(), kMissingIsServerError))
      .post("/api/app/get_automata", get_automata,
            with_record(getter_request(), kMissingIsServerError))
      .post("/api/app/get_flow", get_flow, with_record(getter_request(), kMissingIsServerError));
}

namespace {

const std::string& text_of(const Json& request, const char* name) {
  return request[name].get_ref<const std::string&>();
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
  const Json& body = request.json();
  const std::string& app_id = text_of(body, "app_id");
  const Json& automata = body["automata"];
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
  const Json& body = request.json();
  const std::string& app_id = text_of(body, "app_id");
  const Json& automata = body["automata"];
  const Json& metadata = body["metadata"];
  Json reactflow = reactflow_record(body);
  const std::string folder_name =
      release_folder_name(text_of(body, "version_name"), http::sent_body(request));
  const fs::path folder = version_folder(request, app_id, folder_name);
  write_version_folder(folder, [&](const fs::path& staging) {
    write_document(staging / kAutomataFile, automata);
    write_document(staging / kReactflowFile, reactflow);
    write_document(staging / kMetadataFile, metadata);
  });
  response.json({{"success", true}});
}

void get_version_list(const http::Request& request, http::Response& response) {
  const std::string& app_id = listed_item_id(request.json(), "app_id");
  auto folder = confine_component(compute_root_path("app", request), app_id);
  if (!folder) throw http::HttpError(400, "Invalid app_id");
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) throw http::HttpError(404, "Flow ID not found");
  response.json({{"data", version_list(*folder, kAutomataFile)}});
}

void get_automata(const http::Request& request, http::Response& response) {
  const Json& body = request.json();
  const fs::path folder =
      version_folder(request, text_of(body, "app_id"), text_of(body, "version_name"));
  response.json({{"data", read_document_or_empty(folder, kAutomataFile)}});
}

void get_flow(const http::Request& request, http::Response& response) {
  const Json& body = request.json();
  const fs::path folder =
      version_folder(request, text_of(body, "app_id"), text_of(body, "version_name"));
  Json flow = read_document_or_empty(folder, kReactflowFile);
  if (!flow.is_object()) throw std::runtime_error("reactflow.json is not a JSON object");
  flow["metadata"] = read_document_or_empty(folder, kMetadataFile);
  response.json(flow);
}

}  // namespace

}  // namespace wendral
