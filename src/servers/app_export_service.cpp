#include "servers/app_export_service.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "infra/confine.h"
#include "infra/encoding.h"
#include "infra/files.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/uuid.h"
#include "servers/http/request_record.h"
#include "servers/item_versions.h"
#include "servers/project_items_service.h"
#include "servers/project_tree.h"
#include "servers/run_streams.h"
#include "servers/settings_service.h"
#include "utils/local_files.h"
#include "servers/dependency_checker.h"

// The address of the studio's source repository that exports name (a build setting).
#ifndef WENDRAL_SOURCE_REPO
#define WENDRAL_SOURCE_REPO ""
#endif

namespace wendral {

namespace fs = std::filesystem;

namespace {

using http::member;
using http::member_or;
using http::request_record;
using T = FieldType;

// Uploads of one export run on at most this many threads, whatever the request asks.
constexpr int kMaxUploadWorkers = 64;
// OAEP with SHA-256 spends twice the digest length plus two bytes of the modulus on padding.
constexpr std::size_t kOaepOverhead = 2 * 32 + 2;

// ---- Request records ----

RecordSchemaRef export_request() {
  return request_record(
      "ExportAppRequest",
      {member("app_id", T::string()), member("version_name", T::string()),
       member_or("upload_cdn", T::boolean(), false), member_or("max_workers", T::integer(), 20)});
}

// The "data" of an export document. Its "workflows", "dependencies" and "envs" travel for the
// platform's sake; an import has no use for them.
RecordSchemaRef import_request() {
  return request_record(
      "ImportAppRequest",
      {member("automata", T::map(T::any())), member("comfyui_workflows", T::map(T::map(T::any()))),
       member("comfyui_dependencies", T::map(T::any())), member("metadata", T::map(T::any())),
       member("reactflow", T::map(T::any()))});
}

void handle_export(const ExportKey& key, const http::Request& request, http::Response& response);
void handle_import(const http::Request& request, http::Response& response);

}  // namespace

// ---- Routes ----

void register_app_export_service(http::Router& router) {
  register_app_export_service(router, ExportKey::read(kExportKeyPath));
}

void register_app_export_service(http::Router& router, ExportKey key) {
  auto shared = std::make_shared<const ExportKey>(std::move(key));
  router
      .post("/api/app/export",
            [shared](const http::Request& request, http::Response& response) {
              handle_export(*shared, request, response);
            },
            {.body = http::record_validator(export_request())})
      .post("/api/app/import", handle_import, {.body = http::record_validator(import_request())});
}

// ---- The export key ----

namespace {

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

}  // namespace

ExportKey ExportKey::read(const fs::path& pem_file) {
  auto text = try_read_file(pem_file);
  if (!text)
    throw std::runtime_error("the export key " + pem_file.string() +
                             " is missing or cannot be read");
  return parse(*text, pem_file.string());
}

ExportKey ExportKey::parse(std::string_view pem, const std::string& source) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw std::runtime_error("cannot read the export key " + source);
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (pkey == nullptr) {
    ERR_clear_error();
    throw std::runtime_error("the export key " + source + " is not a PEM public key");
  }
  ExportKey key;
  key.key_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA)
    throw std::runtime_error("the export key " + source + " is not an RSA public key");
  key.modulus_bytes_ = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
  if (key.modulus_bytes_ <= kOaepOverhead)
    throw std::runtime_error("the export key " + source + " is too short for RSA-OAEP");
  return key;
}

std::size_t ExportKey::max_text_bytes() const {
  return modulus_bytes_ - kOaepOverhead;
}

std::string ExportKey::encipher(std::string_view text) const {
  if (text.size() > max_text_bytes())
    throw std::length_error("a text of " + std::to_string(text.size()) +
                            " bytes is too long for the export key (at most " +
                            std::to_string(max_text_bytes()) + " bytes)");
  auto* pkey = static_cast<EVP_PKEY*>(key_.get());
  PkeyContext context(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("cannot set up RSA-OAEP: " + openssl_error());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = 0;
  if (EVP_PKEY_encrypt(context.get(), nullptr, &size, in, text.size()) <= 0)
    throw std::runtime_error("RSA-OAEP failed: " + openssl_error());
  std::vector<unsigned char> out(size);
  if (EVP_PKEY_encrypt(context.get(), out.data(), &size, in, text.size()) <= 0)
    throw std::runtime_error("RSA-OAEP failed: " + openssl_error());
  return to_hex(out.data(), size);
}

Json encipher_envs(const Json& envs, const ExportKey& key) {
  Json out = Json::object();
  for (const auto& [name, value] : envs.items()) {
    if (std::find(std::begin(kWithheldEnvs), std::end(kWithheldEnvs), name) !=
        std::end(kWithheldEnvs))
      continue;
    std::string text = env_text(value);
    if (text.size() > key.max_text_bytes())
      throw std::length_error("the environment value of " + name + " is too long to encipher (" +
                              std::to_string(text.size()) +
                              " bytes; the export key takes at most " +
                              std::to_string(key.max_text_bytes()) + ")");
    out[name] = key.encipher(text);
  }
  return out;
}

namespace {

// ---- Shared pieces ----

const std::string& text_of(const Json& request, const char* name) {
  return request[name].get_ref<const std::string&>();
}

// The folders one request works in.
struct RequestRoots {
  fs::path app;
  fs::path workflow;
  fs::path comfy_workflow;
  fs::path temp;
  // Files an export may read and upload lie here: a cloud user's own root, or the data
  // directory for the local user.
  fs::path own_tree;
};

RequestRoots roots_of(const http::Request& request) {
  return {compute_root_path("app", request), compute_root_path("workflow", request),
          compute_root_path("comfy_workflow", request), compute_root_path("temp", request),
          is_cloud(request) ? fs::path(compute_root_path("", request)) : fs::current_path()};
}

// Calls f(task) for every task object of every state's `blocks` array.
template <typename F>
void for_each_state_task(Json& automata, F&& f) {
  if (!automata.is_object() || !automata.contains("blocks") || !automata["blocks"].is_object())
    return;
  for (auto& [name, state] : automata["blocks"].items()) {
    if (!state.is_object() || !state.contains("blocks") || !state["blocks"].is_array()) continue;
    for (Json& task : state["blocks"])
      if (task.is_object()) f(task);
  }
}

// ---- Export ----

// The version folder of a request, refused with 400 unless both names are single components and
// the folder, links followed, stays inside the app root.
fs::path version_folder(const fs::path& app_root, const std::string& app_id,
                        const std::string& version) {
  require_component(app_id, "app_id");
  require_component(version, "version_name");
  auto folder = confine_path(app_root, app_id + "/" + version);
  if (!folder) throw http::HttpError(400, "Invalid app_id");
  return *folder;
}

Json read_version_file(const fs::path& folder, const char* name) {
  auto file = confine_component(folder, name);
  if (!file) throw std::runtime_error(std::string(name) + " of " + folder.string() + " leaves it");
  return read_json_file(*file);
}

// A bundle path a task names: a file the studio may send away, inside the caller's own tree.
fs::path readable_bundle(const std::string& location, const fs::path& own_tree) {
  std::error_code ec;
  if (!fs::is_regular_file(location, ec))
    throw std::runtime_error("the ComfyUI workflow " + location + " does not exist");
  auto file = usable_local_file(location);
  if (!file || !lies_inside(own_tree, *file))
    throw std::runtime_error("the ComfyUI workflow " + location + " cannot be exported from here");
  return *file;
}

fs::path stored_bundle(const fs::path& comfy_root, const std::string& id) {
  auto folder = confine_component(comfy_root, id);
  if (!folder) throw std::runtime_error("comfy_workflow_id " + id + " is not a valid id");
  return *folder / kBundleFile;
}

// Folds one bundle's dependency records into the export's: the maps key by key (a later bundle
// wins), the custom nodes by name (the first bundle wins).
void merge_dependencies(Json& merged, const Json& dependencies) {
  if (!dependencies.is_object()) return;
  for (const char* map : {"comfyui_version", "models", "files", "pypi"}) {
    auto it = dependencies.find(map);
    if (it == dependencies.end() || !it->is_object()) continue;
    for (const auto& [key, value] : it->items()) merged[map][key] = value;
  }
  auto nodes = dependencies.find("custom_nodes");
  if (nodes == dependencies.end() || !nodes->is_array()) return;
  Json& kept = merged["custom_nodes"];
  for (const Json& node : *nodes) {
    Json name = node.is_object() ? node.value("name", Json()) : Json();
    bool known = std::any_of(kept.begin(), kept.end(), [&](const Json& other) {
      return other.is_object() && other.value("name", Json()) == name;
    });
    if (!known) kept.push_back(node);
  }
}

struct Bundles {
  Json workflows = Json::object();
  Json dependencies = {{"comfyui_version", Json::object()},
                       {"custom_nodes", Json::array()},
                       {"models", Json::object()},
                       {"files", Json::object()},
                       {"pypi", Json::object()}};
};

// Every bundle the checked app names, by id: a task that named a path reads that path, one that
// named an id reads it from the ComfyUI root. Ids come in the order the check met them, which is
// also the order of its path map.
Bundles gather_bundles(const Json& result, const RequestRoots& roots) {
  std::map<std::string, std::string> path_of_id;
  for (const auto& [path, id] : result["comfy_workflow_path_id_map"].items())
    if (id.is_string()) path_of_id[id.get<std::string>()] = path;
  Bundles bundles;
  for (const Json& id_value : result["comfyui_workflow_ids"]) {
    if (!id_value.is_string()) continue;
    const std::string id = id_value.get<std::string>();
    auto located = path_of_id.find(id);
    fs::path file = located != path_of_id.end() ? readable_bundle(located->second, roots.own_tree)
                                                : stored_bundle(roots.comfy_workflow, id);
    Json bundle = read_json_file(file);
    if (!bundle.is_object() || !bundle.contains("workflow") || !bundle.contains("workflow_api") ||
        !bundle.contains("schemas"))
      throw std::runtime_error(file.string() + " is not a ComfyUI workflow bundle");
    bundles.workflows[id] = {{"workflow", bundle["workflow"]},
                             {"workflow_api", bundle["workflow_api"]},
                             {"schemas", bundle["schemas"]}};
    merge_dependencies(bundles.dependencies, bundle.value("dependencies", Json()));
  }
  return bundles;
}

Json read_workflows(const Json& workflow_ids, const fs::path& workflow_root) {
  Json workflows = Json::object();
  for (const Json& id_value : workflow_ids) {
    const std::string id = id_value.get<std::string>();
    auto file = confine_path(workflow_root, id + "/" + kWorkflowFile);
    if (!file) throw std::runtime_error("workflow_id " + id + " is not a workflow id");
    workflows[id] = read_json_file(*file);
  }
  return workflows;
}

Json read_envs() {
  Json settings = read_json_file(kSettingsPath);
  if (!settings.is_object() || !settings.contains("envs") || !settings["envs"].is_object())
    throw std::runtime_error(std::string(kSettingsPath) + " has no \"envs\" object");
  return settings["envs"];
}

Json export_document(const fs::path& folder, const RequestRoots& roots, int workers,
                     const ExportKey& key) {
  // Enciphered first: a value the key cannot take fails the export before anything is uploaded.
  Json envs = encipher_envs(read_envs(), key);
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw std::runtime_error("the app version " + folder.string() + " does not exist");
  Json metadata = read_version_file(folder, kMetadataFile);
  Json automata = read_version_file(folder, kAutomataFile);
  Json reactflow = read_version_file(folder, kReactflowFile);

  auto [result, checked] =
      check_dependency(automata, {{"WORKFLOW_ROOT", roots.workflow.generic_string()}});
  Json workflows = read_workflows(result["workflow_ids"], roots.workflow);
  Bundles bundles = gather_bundles(result, roots);

  // One pass over both, so a file that the app and a workflow share is uploaded once.
  Json media = process_local_file_path_async(
      {{"automata", std::move(checked)}, {"workflows", std::move(workflows)}}, workers,
      roots.own_tree);

  Json dependencies = {
      {"wendral_version", {{"repo", WENDRAL_SOURCE_REPO}, {"version", get_current_version()}}},
      {"models", result["models"]},
      {"custom_widgets", result["widgets"]["custom_widgets"]},
      {"used_func", result["widgets"]["used_func"]}};
  return {{"automata", std::move(media["automata"])},
          {"workflows", std::move(media["workflows"])},
          {"comfyui_workflows", std::move(bundles.workflows)},
          {"comfyui_dependencies", std::move(bundles.dependencies)},
          {"metadata", std::move(metadata)},
          {"reactflow", std::move(reactflow)},
          {"dependencies", std::move(dependencies)},
          {"envs", std::move(envs)}};
}

// Uploads the document as "<app id>.json" and gives its address. The file is written in a
// folder of its own under the temp root (two exports of one app never share it) and goes with
// its folder once the upload is over.
std::string upload_document(const fs::path& temp_root, const std::string& app_id,
                            const Json& document) {
  fs::path folder = temp_root / ("export_" + uuid4_hex());
  try {
    fs::path file = folder / (app_id + ".json");
    write_json_file(file, document);
    std::string url = upload_file_to_brannic(file);
    fs::remove_all(folder);
    return url;
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
}

void handle_export(const ExportKey& key, const http::Request& request, http::Response& response) {
  const Json& body = request.json();
  const std::string& app_id = text_of(body, "app_id");
  const int workers = static_cast<int>(
      std::clamp<std::int64_t>(body["max_workers"].get<std::int64_t>(), 1, kMaxUploadWorkers));
  try {
    RequestRoots roots = roots_of(request);
    fs::path folder = version_folder(roots.app, app_id, text_of(body, "version_name"));
    Json answer = {
        {"data", export_document(folder, roots, workers, key)}, {"success", true}, {"message", ""}};
    if (body["upload_cdn"].get<bool>())
      answer["data_url"] = upload_document(roots.temp, app_id, answer["data"]);
    response.json(answer);
  } catch (const http::HttpError&) {
    throw;
  } catch (...) {
    RunFailure failure = describe_run_failure(std::current_exception());
    log_error("export of app " + app_id + " failed: " + failure.detail);
    response.json({{"data", Json::object()},
                   {"success", false},
                   {"message_detail", failure.detail},
                   {"message", failure.message}});
  }
}

// ---- Import ----

// The ComfyUI tasks of the document name their bundles by the document's own ids; every one of
// them must be among the bundles the document carries.
void check_bundle_references(Json& automata, const Json& bundles) {
  for_each_state_task(automata, [&](Json& task) {
    auto it = task.find("comfy_workflow_id");
    if (it == task.end() || it->is_null()) return;
    if (!it->is_string() || !bundles.contains(it->get<std::string>()))
      throw std::runtime_error("the ComfyUI task " + dumps(task.value("name", Json())) +
                               " names comfy_workflow_id " + dumps(*it) +
                               ", which the document's comfyui_workflows do not hold");
  });
}

// Folders an import has created; unless it is kept, every one goes again, so a failed import
// leaves nothing half-made.
class CreatedFolders {
 public:
  CreatedFolders() = default;
  CreatedFolders(const CreatedFolders&) = delete;
  CreatedFolders& operator=(const CreatedFolders&) = delete;
  ~CreatedFolders() {
    if (kept_) return;
    for (const fs::path& folder : folders_) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }
  // Records `folder` (which must not exist yet) and creates it.
  fs::path create(fs::path folder) {
    folders_.push_back(folder);
    fs::create_directories(folder);
    return folder;
  }
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> folders_;
  bool kept_ = false;
};

void write_app_file(const fs::path& path, const Json& value) {
  write_json_file(path, value, {.indent = 2, .ensure_ascii = false});
}

// An app's automata: a map of states under "blocks", each state an object, and no other "type"
// than "automata". Anything else would be written and then fail to load.
void check_app_document(const Json& automata) {
  auto type = automata.find("type");
  if (type != automata.end() && !type->is_null() && *type != "automata")
    throw http::RequestValidationError({"body", "automata", "type"},
                                       "Input should be 'automata' (the document is no app)");
  auto blocks = automata.find("blocks");
  if (blocks == automata.end() || !blocks->is_object())
    throw http::RequestValidationError({"body", "automata", "blocks"},
                                       "Input should be a map of states", "dict_type");
  for (const auto& [name, state] : blocks->items())
    if (!state.is_object())
      throw http::RequestValidationError({"body", "automata", "blocks", name},
                                         "Input should be a state object", "dict_type");
}

// What an import writes is bounded before anything is written: the number of ComfyUI bundles,
// and the bytes of every file, each bundle carrying the whole dependency record.
void check_import_size(const Json& body) {
  const Json& bundles = body["comfyui_workflows"];
  const double max_bundles = static_cast<double>(setting_value(settings::kImportMaxBundles));
  if (static_cast<double>(bundles.size()) > max_bundles)
    throw http::RequestValidationError(
        {"body", "comfyui_workflows"},
        "An import may carry at most " + std::to_string(static_cast<long long>(max_bundles)) +
            " ComfyUI workflows (setting " + settings::kImportMaxBundles.name() +
            "); this one carries " + std::to_string(bundles.size()),
        "too_long");
  const double max_mb = setting_value(settings::kImportMaxMb);
  const auto limit = static_cast<std::uint64_t>(max_mb * 1024.0 * 1024.0);
  const DumpOptions indented{.indent = 2};
  const std::uint64_t record = dumps(body["comfyui_dependencies"], indented).size();
  std::uint64_t total = dumps(body["automata"], indented).size() +
                        dumps(body["reactflow"], indented).size() +
                        dumps(body["metadata"], indented).size();
  for (const auto& [id, bundle] : bundles.items()) {
    total += dumps(bundle, indented).size() + record;
    if (total > limit) break;
  }
  if (total > limit) {
    char mb[32];
    std::snprintf(mb, sizeof mb, "%g", max_mb);
    throw http::HttpError(413, "The import would write more than " + std::string(mb) +
                                   " MB (setting " + settings::kImportMaxMb.name() +
                                   "): every ComfyUI workflow carries the whole dependency record");
  }
}

void handle_import(const http::Request& request, http::Response& response) {
  const Json& body = request.json();
  Json automata = body["automata"];
  const Json& bundles = body["comfyui_workflows"];
  check_app_document(automata);
  check_bundle_references(automata, bundles);
  check_import_size(body);

  fs::path app_root = compute_root_path("app", request);
  fs::path comfy_root = compute_root_path("comfy_workflow", request);
  CreatedFolders created;
  std::string app_id = get_unique_workflow_id(app_root);
  fs::path latest = created.create(app_root / app_id) / kLatestVersion;
  fs::create_directories(latest);

  std::map<std::string, std::string> locations;
  for (const auto& [old_id, bundle] : bundles.items()) {
    Json stored = bundle;
    stored["dependencies"] = body["comfyui_dependencies"];
    fs::path file =
        created.create(comfy_root / get_unique_comfyui_workflow_id(comfy_root)) / kBundleFile;
    write_json_file(file, stored, {.indent = 2});
    locations[old_id] = file.generic_string();
  }
  for_each_state_task(automata, [&](Json& task) {
    auto it = task.find("comfy_workflow_id");
    if (it == task.end() || it->is_null()) return;
    task["location"] = locations.at(it->get<std::string>());
    task.erase("comfy_workflow_id");
  });

  write_app_file(latest / kAutomataFile, automata);
  write_app_file(latest / kReactflowFile, body["reactflow"]);
  write_app_file(latest / kMetadataFile, body["metadata"]);
  created.keep();
  response.json({{"data", {{"id", app_id}}}, {"success", true}, {"message", ""}});
}

}  // namespace

}  // namespace wendral
