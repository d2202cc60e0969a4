/*
 * Serves five POST endpoints for ComfyUI workflows, and each body is checked against its request
 * record before the handler runs. Handlers turn client ids, file names and locations into paths
 * through workflow_folder, workflow_file or bundle_location. These throw RefusedPath, naming the
 * field at fault, which handlers catch and answer with refuse. Save asks the ComfyUI server for
 * dependencies and schemas and writes the bundle; update_dependency merges the client's missing
 * models and custom nodes into a bundle and into the dependency registry. That registry is one
 * file shared by all users and guarded by one process-wide mutex.
 */
#include "servers/comfyui_service.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/schema.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/local_time.h"
#include "infra/log.h"
#include "infra/text.h"
#include "servers/http/request_record.h"
#include "servers/http/response.h"
#include "servers/project_tree.h"
#include "utils/local_files.h"
#include "widgets/imagen_widgets/comfyui_client.h"
#include "servers/dependency_checker.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// The editor graph file kept beside the bundle in a comfy workflow folder.
constexpr const char* kGraphFile = "workflow.json";
// Every bundle location must end with this, checked on the file name of the given path.
constexpr const char* kBundleSuffix = ".wendral.json";

// ---- Request records ----

using http::member;
using http::member_or;
using http::request_record;
using T = FieldType;

// Both members are required; the workflow's shape is checked later by has_all in handle_upload.
RecordSchemaRef upload_request() {
  return request_record("ComfyUIUploadRequest",
                        {member("comfy_workflow_id", T::string()), member("workflow", T::any())});
}

// A null location means saving into the folder named by comfy_workflow_id, which defaults to "".
RecordSchemaRef save_request() {
  return request_record(
      "ComfyUISaveRequest",
      {member("comfyui_api", T::string()), member("prompt", T::map(T::any())),
       member("workflow", T::map(T::any())), member_or("comfy_workflow_id", T::string(), ""),
       member_or("location", T::nullable(T::string()), nullptr)});
}

// Every member is optional; without a location string the bundle inside the workflow folder is
// updated, and without location_new it is rewritten in place.
RecordSchemaRef update_dependency_request() {
  return request_record(
      "ComfyUIUpdateDependencyRequest",
      {member_or("missing_custom_nodes", T::array(T::map(T::any())), Json::array()),
       member_or("missing_models", T::map(T::any()), Json::object()),
       member_or("location", T::nullable(T::string()), nullptr),
       member_or("comfy_workflow_id", T::nullable(T::string()), nullptr),
       member_or("location_new", T::nullable(T::string()), nullptr)});
}

// A location string wins over the id and file name pair in handle_get_file.
RecordSchemaRef get_file_request() {
  return request_record("ComfyUIGetFileRequest",
                        {member_or("location", T::nullable(T::string()), nullptr),
                         member_or("filename", T::nullable(T::string()), nullptr),
                         member_or("comfy_workflow_id", T::nullable(T::string()), nullptr)});
}

// The location is required here, and a refused one answers as not existing.
RecordSchemaRef check_json_exist_request() {
  return request_record("ComfyUICheckJsonExistRequest", {member("location", T::string())});
}

void handle_upload(const http::Request& req, http::Response& res);
void handle_save(const http::Request& req, http::Response& res);
void handle_update_dependency(const http::Request& req, http::Response& res);
void handle_get_file(const http::Request& req, http::Response& res);
void handle_check_json_exist(const http::Request& req, http::Response& res);

}  // namespace

// ---- Routes ----

void register_comfyui_service(http::Router& router) {
  // The dependency checker's two data files are read once, now: without them the service does
  // not start (the launcher copies them into the data directory first).
  custom_widget_registry();
  model_catalogue();
  fs::path registry = comfy_dependency_registry_path();
  // The empty registry is written only when the file is missing, so entries gathered earlier
  // survive a restart.
  if (!fs::exists(registry)) {
    fs::create_directories(registry.parent_path());
    write_json_file(registry, Json{{"models", Json::object()}, {"custom_nodes", Json::object()}},
                    {.indent = 2});
  }
  router
      .post("/api/comfyui/upload", handle_upload,
            {.body = http::record_validator(upload_request())})
      .post("/api/comfyui/save", handle_save, {.body = http::record_validator(save_request())})
      .post("/api/comfyui/update_dependency", handle_update_dependency,
            {.body = http::record_validator(update_dependency_request())})
      .post("/api/comfyui/get_file", handle_get_file,
            {.body = http::record_validator(get_file_request())})
      .post("/api/comfyui/check_json_exist", handle_check_json_exist,
            {.body = http::record_validator(check_json_exist_request())});
}

// Lies under PROJECT_ROOT rather than the request's root, so every user's updates land in the same
// file.
fs::path comfy_dependency_registry_path() {
  return fs::path(PROJECT_ROOT) / "comfy_data" / "dependencies.json";
}

namespace {

// A refused path: the reply names the field at fault.
struct RefusedPath {
  // Names a body member, used both in the reply text and to look up the value that is echoed back.
  std::string field;
};

// Non-string values read as empty text, so they reach the path checks as "".
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

// The folder of a comfy workflow id inside the request's root.
fs::path workflow_folder(const http::Request& req, const Json& id) {
  // The root depends on the request, so each user's ids resolve inside that user's tree.
  fs::path root = compute_root_path("comfy_workflow", req);
  // Any value holding "..", not only ".." itself: "....", ".. " and "..\t" are refused as well.
  if (!is_dotless_component(text_of(id))) throw RefusedPath{"comfy_workflow_id"};
  auto folder = confine_component(root, text_of(id));
  if (!folder) throw RefusedPath{"comfy_workflow_id"};
  return *folder;
}

// A file of a comfy workflow folder, by a single-component name.
fs::path workflow_file(const http::Request& req, const Json& id, const Json& filename) {
  fs::path folder = workflow_folder(req, id);
  if (!is_dotless_component(text_of(filename))) throw RefusedPath{"filename"};
  // The folder is created before the file name is confined, even when the handler only reads.
  fs::create_directories(folder);
  auto file = confine_component(folder, text_of(filename));
  if (!file) throw RefusedPath{"filename"};
  return *file;
}

// A bundle path: a name ending in ".wendral.json", no hidden component, inside the data
// directory (relative to it, or absolute below it).
fs::path bundle_location(const Json& location, const char* field) {
  // Examples: "flows/a.wendral.json" passes; "a.json", ".cache/a.wendral.json" and any text with a
  // backslash are refused; "./a.wendral.json" passes, since a lone "." part is allowed.
  std::string text = text_of(location);
  fs::path base = fs::current_path();
  fs::path path(text);
  if (text.empty() || !path.filename().string().ends_with(kBundleSuffix) ||
      text.find('\\') != std::string::npos)
    throw RefusedPath{field};
  for (const auto& part : path)
    if (part.string().starts_with(".") && part != ".") throw RefusedPath{field};
  std::string relative = text;
  if (path.is_absolute()) {
    if (!lies_inside(base, path)) throw RefusedPath{field};
    // weakly_canonical lets a bundle that does not exist yet be made relative; an absolute path
    // inside the data directory then goes through the same confinement as a relative one.
    relative = fs::relative(fs::weakly_canonical(path), fs::canonical(base)).generic_string();
  }
  auto confined = confine_path(base, relative);
  if (!confined) throw RefusedPath{field};
  return *confined;
}

void refuse(http::Response& res, const RefusedPath& refused, const Json& value) {
  // Covers both "location" and "location_new".
  if (refused.field.starts_with("location")) {
    res.failure("invalid " + refused.field + ": a bundle path ends with \".wendral.json\"; " +
                local_file_refusal(refused.field, text_of(value)));
    return;
  }
  res.failure("invalid " + refused.field + ": " + excerpt(dumps(value)) +
              " is not allowed (ids and file names are single names without \"..\")");
}

void write_json_indented(const fs::path& path, const Json& value) {
  fs::create_directories(path.parent_path());
  write_json_file(path, value, {.indent = 2});
}

bool has_all(const Json& value, std::initializer_list<const char*> keys) {
  if (!value.is_object()) return false;
  for (const char* key : keys)
    if (!value.contains(key)) return false;
  return true;
}

// The registry's read-modify-write and every read that must not see half of one.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

void handle_upload(const http::Request& req, http::Response& res) {
  const Json& body = *req.validated;
  const Json& workflow = body["workflow"];
  // The bundle test comes first, so a value carrying both key sets counts as a bundle; a graph
  // needs all four graph keys.
  bool bundle = has_all(workflow, {"schemas", "dependencies", "workflow", "workflow_api"});
  bool graph = !bundle && has_all(workflow, {"last_node_id", "last_link_id", "nodes", "links"});
  if (!bundle && !graph)
    return res.json({{"success", false}, {"comfy_workflow", nullptr}, {"message", "invalid json"}});
  fs::path folder;
  try {
    folder = workflow_folder(req, body["comfy_workflow_id"]);
  } catch (const RefusedPath& refused) {
    return refuse(res, refused, body["comfy_workflow_id"]);
  }
  // A bundle writes both files, its inner "workflow" becoming the graph file; a bare graph
  // rewrites only the graph file and leaves any earlier bundle as it is.
  if (bundle) write_json_indented(folder / kBundleFile, workflow);
  const Json& graph_value = bundle ? workflow["workflow"] : workflow;
  write_json_indented(folder / kGraphFile, graph_value);
  res.json({{"success", true}, {"comfy_workflow", graph_value}, {"message", ""}});
}

void handle_save(const http::Request& req, http::Response& res) {
  const Json& body = *req.validated;
  std::optional<fs::path> location;
  fs::path folder;
  try {
    if (!body["location"].is_null())
      location = bundle_location(body["location"], "location");
    else
      folder = workflow_folder(req, body["comfy_workflow_id"]);
  } catch (const RefusedPath& refused) {
    return refuse(res, refused, body[refused.field]);
  }
  Json registry;
  {
    // The registry is copied under the lock and the lock is let go before the export call, so
    // other registry users do not wait on the ComfyUI server.
    std::lock_guard lock(registry_mutex());
    registry = read_json_file(comfy_dependency_registry_path());
  }
  Json reply;
  try {
    reply = comfy_export(comfy_server(text_of(body["comfyui_api"])), body["prompt"], registry);
  } catch (const std::exception& error) {
    throw http::HttpError(500, std::string("the ComfyUI plugin's export failed: ") + error.what());
  }
  // Any reply whose "success" is not exactly true counts as failure and is passed on with status
  // 200 and its messages.
  if (!reply.is_object() || reply.value("success", Json(false)) != Json(true)) {
    Json message = reply.is_object() ? reply.value("message", Json("")) : Json("");
    Json detail = reply.is_object() ? reply.value("message_detail", Json("")) : Json("");
    return res.json({{"success", false}, {"message", message}, {"message_detail", detail}});
  }
  Json bundle = {{"workflow", body["workflow"]},
                 {"workflow_api", body["prompt"]},
                 {"dependencies", reply.value("dependencies", Json::object())},
                 {"schemas", reply.value("schemas", Json::object())}};
  // A location gets only the bundle; a workflow folder gets graph, bundle and metadata files.
  if (location) {
    write_json_indented(*location, bundle);
  } else {
    write_json_indented(folder / kGraphFile, body["workflow"]);
    write_json_indented(folder / kBundleFile, bundle);
    write_json_indented(
        folder / kMetadataFile,
        {{"workflow_id", body["comfy_workflow_id"]},
         {"create_time", local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S")}});
  }
  // A null warning is sent as "".
  Json warning = reply.value("warning_message", Json(""));
  res.json({{"success", true},
            {"data", bundle},
            {"warning_message", warning.is_null() ? Json("") : warning}});
}

// Copies the members of the matching missing entry into `record`; gives whether the record is
// then a registry entry (its repo is not "").
bool merge_custom_node(Json& record, const Json& missing_custom_nodes) {
  if (!record.is_object()) return false;
  // Every entry with the same name merges, later ones overwriting earlier keys; a record and an
  // entry that both lack "name" compare equal as nulls and merge as well.
  for (const Json& entry : missing_custom_nodes) {
    if (!entry.is_object() || entry.value("name", Json()) != record.value("name", Json())) continue;
    for (const auto& [key, value] : entry.items()) record[key] = value;
  }
  // A missing "repo" reads as "", so such a record stays out of the registry.
  return record.value("repo", Json("")) != Json("");
}

void handle_update_dependency(const http::Request& req, http::Response& res) {
  const Json& body = *req.validated;
  fs::path path, output;
  try {
    path = body["location"].is_string()
               ? bundle_location(body["location"], "location")
               : workflow_file(req, body["comfy_workflow_id"], kBundleFile);
    output = body["location_new"].is_string()
                 ? bundle_location(body["location_new"], "location_new")
                 : path;
  } catch (const RefusedPath& refused) {
    return refuse(res, refused, body[refused.field]);
  }
  // The lock spans the whole read-modify-write, both writes included, so two updates never
  // interleave.
  std::lock_guard lock(registry_mutex());
  Json bundle, registry;
  try {
    bundle = read_json_file(path);
    registry = read_json_file(comfy_dependency_registry_path());
  } catch (const std::exception& error) {
    throw http::HttpError(500,
                          std::string("cannot read the bundle or the registry: ") + error.what());
  }
  if (!bundle.is_object() || !registry.is_object())
    throw http::HttpError(500, "the bundle or the registry is not a JSON object");
  Json& dependencies = bundle["dependencies"];
  if (!dependencies.is_object()) dependencies = Json::object();
  if (!registry["models"].is_object()) registry["models"] = Json::object();
  if (!registry["custom_nodes"].is_object()) registry["custom_nodes"] = Json::object();
  if (!dependencies["models"].is_object()) dependencies["models"] = Json::object();
  // Every missing model enters the bundle, but only one with a non-empty "urls" array enters the
  // registry; a model with "urls": [] stays out.
  for (const auto& [id, model] : body["missing_models"].items()) {
    dependencies["models"][id] = model;
    if (model.is_object() && model.contains("urls") && model["urls"].is_array() &&
        !model["urls"].empty())
      registry["models"][id] = model;
  }
  const Json& missing_nodes = body["missing_custom_nodes"];
  auto consider = [&](Json& record) {
    if (merge_custom_node(record, missing_nodes))
      registry["custom_nodes"][text_of(record["name"])] = record;
  };
  // The "comfyui_version" record goes through the same merge as the custom nodes.
  if (dependencies.contains("comfyui_version")) consider(dependencies["comfyui_version"]);
  if (dependencies.contains("custom_nodes") && dependencies["custom_nodes"].is_array())
    for (Json& record : dependencies["custom_nodes"]) consider(record);
  // The registry is written before the bundle; both go to disk while the lock is held.
  write_json_indented(comfy_dependency_registry_path(), registry);
  write_json_indented(output, bundle);
  res.json({{"success", true}, {"data", bundle}});
}

void handle_get_file(const http::Request& req, http::Response& res) {
  const Json& body = *req.validated;
  fs::path path;
  try {
    path = body["location"].is_string()
               ? bundle_location(body["location"], "location")
               : workflow_file(req, body["comfy_workflow_id"], body["filename"]);
  } catch (const RefusedPath& refused) {
    return refuse(res, refused, body[refused.field]);
  }
  // A missing file is reported with status 200 and success false.
  if (!fs::is_regular_file(path))
    return res.json({{"success", false},
                     {"data", Json::object()},
                     {"message", path.string() + " does not exists"}});
  Json data;
  try {
    data = read_json_file(path);
  } catch (const std::exception& error) {
    // A file that does not parse as JSON becomes a 500 naming only the file.
    throw http::HttpError(500, path.filename().string() + " is not JSON");
  }
  res.json({{"success", true}, {"data", data}});
}

void handle_check_json_exist(const http::Request& req, http::Response& res) {
  const Json& body = *req.validated;
  bool exists = false;
  try {
    // A refused location answers as if no file were there.
    exists = fs::is_regular_file(bundle_location(body["location"], "location"));
  } catch (const RefusedPath&) {
    exists = false;
  }
  res.json({{"success", exists}});
}

}  // namespace

}  // namespace wendral
