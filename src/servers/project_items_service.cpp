#include "servers/project_items_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <vector>

#include "infra/confine.h"
#include "infra/files.h"
#include "infra/log.h"
#include "infra/move_file.h"
#include "infra/text.h"
#include "infra/uuid.h"
#include "servers/http/request_record.h"
#include "servers/item_versions.h"
#include "servers/listing_cache.h"
#include "servers/project_tree.h"
#include "utils/local_files.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

constexpr int kTemplateUploadWorkers = 10;
const DumpOptions kItemJson{.indent = 2};

// ---- Request records ---------------------------------------------------------------------

using http::member;
using http::member_or;
using http::request_record;
using http::with_record;
using T = FieldType;

RecordSchemaRef list_request() {
  return request_record("ListRequest", {member("type", T::string())});
}

RecordSchemaRef template_list_request() {
  return request_record("TemplateListRequest",
                        {member("type", T::string()),
                         member_or("categories", T::nullable(T::array(T::string())), nullptr)});
}

// Every further member is the item's metadata as the editor sent it.
RecordSchemaRef create_request() {
  return request_record("CreateRequest",
                        {member("type", T::string()), member_or("template_id", T::string(), "")});
}

// An item named by its type and id; an edit keeps every further member as the new metadata.
RecordSchemaRef item_request() {
  return request_record("ItemRequest", {member("type", T::string()), member("id", T::string())});
}

RecordSchemaRef duplicate_request() {
  return request_record("DuplicateRequest", {member("type", T::string()), member("id", T::string()),
                                             member("name", T::string())});
}

RecordSchemaRef save_as_template_request() {
  return request_record("SaveAsTemplateRequest",
                        {member("app_id", T::string()),
                         member_or("categories", T::array(T::string()), Json::array())});
}

void handle_upload(const http::Request& req, http::Response& res);
void handle_cwd(const http::Request& req, http::Response& res);
void handle_file(const http::Request& req, http::Response& res);
void handle_list(const http::Request& req, http::Response& res);
void handle_template_list(const http::Request& req, http::Response& res);
void handle_create(const http::Request& req, http::Response& res);
void handle_edit(const http::Request& req, http::Response& res);
void handle_duplicate(const http::Request& req, http::Response& res);
void handle_delete(const http::Request& req, http::Response& res);
void handle_save_as_template(const http::Request& req, http::Response& res);

}  // namespace

// ---- Routes ---------------------------------------------------------------------------------

void register_project_items(http::Router& router) {
  router.post("/api/upload", handle_upload, {.accepts_uploads = true})
      .get("/api/get_cwd", handle_cwd)
      .get("/api/files/{filename:path}", handle_file)
      .post("/api/list", handle_list, with_record(list_request()))
      .post("/api/template_list", handle_template_list, with_record(template_list_request()))
      .post("/api/create", handle_create,
            with_record(create_request(), {}, http::UnknownMembers::keep))
      .post("/api/edit", handle_edit, with_record(item_request(), {}, http::UnknownMembers::keep))
      .post("/api/duplicate", handle_duplicate, with_record(duplicate_request()))
      .post("/api/delete", handle_delete, with_record(item_request()))
      .post("/api/save_as_template", handle_save_as_template,
            with_record(save_as_template_request()));
}

namespace {

const Json& body_of(const http::Request& req) {
  return req.json();
}

// ---- Confinement ----------------------------------------------------------------------------

// A file below an item folder; refused when a link inside the item leads out of `root`. A root
// that does not exist holds nothing, so the read that follows fails like any missing file.
fs::path inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return path;
  if (!lies_inside(root, path)) throw http::HttpError(400, "Invalid id");
  return path;
}

// The folder of an item type. The empty type would be the project root itself, where a delete
// of the id "workflow" removes every workflow: it is refused like "file", whose root is empty.
fs::path item_root(const http::Request& req, const std::string& type) {
  if (type.empty()) throw http::HttpError(400, "Invalid type specified");
  std::string root = compute_root_path(type, req);
  if (root.empty()) throw http::HttpError(400, "Invalid type specified");
  return root;
}

// Copies a folder with everything in it. Links are neither followed nor copied: an item or a
// template carries plain files only, and a link could lead out of the tree.
void copy_tree(const fs::path& source, const fs::path& target) {
  fs::create_directories(target);
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator();
       ++it) {
    fs::path destination = target / fs::relative(it->path(), source);
    if (it->is_symlink()) {
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      fs::create_directories(destination);
    } else if (it->is_regular_file()) {
      fs::copy_file(it->path(), destination, fs::copy_options::overwrite_existing);
    }
  }
}

// ---- Listings -------------------------------------------------------------------------------

// lstat of `path`; false when it does not exist (or cannot be examined).
bool lstat_path(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

// Examines `path` below `root` without trusting links: its stat when it is a regular file inside
// the tree, empty when it is missing or no regular file. `on_escape` runs for a file reached
// through a link that leaves the tree. With `parents_are_plain` (no link on the way to the
// file's folder) a single lstat decides.
template <class OnEscape>
std::optional<struct stat> regular_file_inside(const fs::path& root, const fs::path& path,
                                               bool parents_are_plain, OnEscape on_escape) {
  struct stat st {};
  if (!lstat_path(path, st)) return std::nullopt;
  if (parents_are_plain && !S_ISLNK(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return st;
  }
  if (!lies_inside(root, path)) {
    on_escape();
    return std::nullopt;
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// One entry of a type's root that has a saved working copy.
struct ScannedItem {
  std::string id;
  fs::path metadata_path;
  struct stat flow {};                  // latest/reactflow.json
  std::optional<struct stat> metadata;  // latest/metadata.json when present
  bool damaged = false;                 // metadata.json is there but no readable file

  double timestamp() const {
    return static_cast<double>(flow.st_mtim.tv_sec) +
           static_cast<double>(flow.st_mtim.tv_nsec) / 1e9;
  }
  // The file times of reactflow.json, as get_file_times gives them.
  FileTimes times() const {
    return FileTimes{ctime_text(flow.st_ctim.tv_sec), ctime_text(flow.st_mtim.tv_sec), timestamp()};
  }
  std::vector<FileStamp> stamps() const {
    std::vector<FileStamp> out{FileStamp::of(flow)};
    if (metadata) out.push_back(FileStamp::of(*metadata));
    return out;
  }
};

// The entries of `root` not beginning with "." in reverse listing order, and those of them with
// a latest/reactflow.json. Entries leading out of the tree are counted but never read.
// `before_reading` sees each folder (the root, every entry, every "latest") before its content is
// examined.
std::vector<ScannedItem> scan_items(
    const fs::path& root, std::size_t& total,
    const std::function<void(const fs::path&)>& before_reading = {}) {
  if (before_reading) before_reading(root);
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.path().filename().native().starts_with('.')) entries.push_back(entry);
  }
  std::reverse(entries.begin(), entries.end());
  total = entries.size();
  std::vector<ScannedItem> found;
  for (const fs::directory_entry& entry : entries) {
    std::string id = entry.path().filename().string();
    fs::path latest = entry.path() / "latest";
    // The directory listing tells links apart for free; only "latest" needs a look of its own.
    std::error_code ec;
    bool plain = !entry.is_symlink(ec);
    struct stat st {};
    if (before_reading) before_reading(entry.path());
    if (plain) {
      if (!lstat_path(latest, st)) continue;
      plain = !S_ISLNK(st.st_mode);
    }
    if (before_reading) before_reading(latest);
    auto flow = regular_file_inside(root, latest / "reactflow.json", plain, [] {});
    if (!flow) continue;
    ScannedItem item{id, latest / "metadata.json", *flow, std::nullopt};
    item.metadata = regular_file_inside(root, item.metadata_path, plain, [&] {
      throw std::runtime_error("metadata of " + id + " leads out of the project tree");
    });
    if (!item.metadata && lstat_path(item.metadata_path, st)) item.damaged = true;
    found.push_back(std::move(item));
  }
  return found;
}

StampedCache<Json>& metadata_cache() {
  static StampedCache<Json> cache;
  return cache;
}

// The stored metadata object of an item, when it has one.
std::optional<Json> stored_metadata(const ScannedItem& item) {
  if (item.damaged)
    throw std::runtime_error(item.metadata_path.string() + " is not a readable file");
  if (!item.metadata) return std::nullopt;
  std::vector<FileStamp> stamps{FileStamp::of(*item.metadata)};
  if (auto cached = metadata_cache().find(item.metadata_path.native(), stamps)) return cached;
  Json stored = read_json_file(item.metadata_path);
  if (!stored.is_object())
    throw std::runtime_error(item.metadata_path.string() + " is not an object");
  metadata_cache().put(item.metadata_path.native(), std::move(stamps), stored);
  return stored;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json listing_item(const ScannedItem& item, Json metadata) {
  return Json{{"id", item.id}, {"metadata", std::move(metadata)}, {"timestamp", item.timestamp()}};
}

// A list item: the file times, overlaid by the stored members (so stored members win). An item
// whose metadata cannot be read as an object is listed as damaged, named by its folder, so one
// bad item never hides the others; an item that went while it was listed is not listed (empty).
std::optional<Json> list_item(const ScannedItem& item) {
  FileTimes times = item.times();
  Json metadata = {{"create_time", optional_text(times.create_time)},
                   {"update_time", optional_text(times.update_time)}};
  std::optional<Json> stored;
  try {
    stored = stored_metadata(item);
  } catch (const std::exception& e) {
    struct stat st {};
    if (!lstat_path(item.metadata_path, st)) return std::nullopt;
    log_warning("the item " + item.id + " is listed as damaged: " + e.what());
    metadata["name"] = item.id;
    metadata["damaged"] = true;
  }
  if (stored)
    for (auto it = stored->begin(); it != stored->end(); ++it) metadata[it.key()] = it.value();
  return listing_item(item, std::move(metadata));
}

// Newest first; equal times keep their order.
void sort_newest_first(Json& items) {
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    return a["timestamp"].get<double>() > b["timestamp"].get<double>();
  });
}

// The answer of /api/list as response text, assembled from each item's cached text.
std::string build_list_text(const fs::path& root,
                            const ListingCache::BeforeReading& before_reading) {
  static StampedCache<std::string> item_texts;
  std::size_t total = 0;
  std::vector<ScannedItem> items = scan_items(root, total, before_reading);
  std::vector<std::pair<double, std::string>> texts;
  texts.reserve(items.size());
  for (const ScannedItem& item : items) {
    std::vector<FileStamp> stamps = item.stamps();
    std::string key = item.metadata_path.native();
    auto text = item_texts.find(key, stamps);
    if (!text) {
      std::optional<Json> listed = list_item(item);
      if (!listed) continue;
      text = http::response_json_text(*listed);
      item_texts.put(key, std::move(stamps), *text);
    }
    texts.emplace_back(item.timestamp(), std::move(*text));
  }
  std::stable_sort(texts.begin(), texts.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string body = "{\"data\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) body += ',';
    body += texts[i].second;
  }
  body += "],\"total\":" + std::to_string(total) + ",\"success\":true,\"message\":\"\"}";
  return body;
}

// Finished /api/list answers per root, rebuilt after any change in the root, an item folder or a
// "latest" folder.
std::string fetch_workflow_list(const fs::path& root) {
  static ListingCache cache;
  return cache.list(root, build_list_text);
}

bool has_category(const Json& metadata, const Json& wanted) {
  auto it = metadata.find("categories");
  if (it == metadata.end() || !it->is_array()) return false;
  for (const Json& category : *it)
    if (std::find(wanted.begin(), wanted.end(), category) != wanted.end()) return true;
  return false;
}

Json template_listing(const fs::path& root, const Json& categories) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return Json::array();
  std::size_t total = 0;
  Json items = Json::array();
  for (const ScannedItem& item : scan_items(root, total)) {
    // Unlike the item list, the file times win over stored members.
    Json metadata = stored_metadata(item).value_or(Json::object());
    FileTimes times = item.times();
    metadata["create_time"] = optional_text(times.create_time);
    metadata["update_time"] = optional_text(times.update_time);
    if (categories.is_array() && !categories.empty() && !has_category(metadata, categories))
      continue;
    items.push_back(listing_item(item, std::move(metadata)));
  }
  sort_newest_first(items);
  return items;
}

// ---- Uploads and files ----------------------------------------------------------------------

bool parse_form_bool(std::string_view sent, bool& out) {
  const std::string text = lower(sent);
  for (const char* yes : {"true", "1", "yes", "on", "t", "y"})
    if (text == yes) return out = true, true;
  for (const char* no : {"false", "0", "no", "off", "f", "n"})
    if (text == no) return out = false, true;
  return false;
}

// An upload's name: relative, with folders allowed, never stepping up.
bool is_safe_upload_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view part = std::string_view(name).substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." || part.size() > kMaxNameBytes) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// "<seconds>_" in front of the file's own name, inside the folders the name gives.
std::string time_prefixed(const std::string& name) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::size_t slash = name.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(0, base) + std::to_string(seconds) + "_" + name.substr(base);
}

// The double-slash rewrite in front of the router turns "https://host" into "https:/host";
// a file name that starts like that is a URL whose slashes are put back.
std::string restore_url_slashes(const std::string& name) {
  std::size_t colon = name.find(":/");
  if (colon == std::string::npos || colon == 0 || name.compare(colon, 3, "://") == 0) return name;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool ok = i == 0 ? std::isalpha(c) : (std::isalnum(c) || c == '+' || c == '-' || c == '.');
    if (!ok) return name;
  }
  return name.substr(0, colon) + "://" + name.substr(colon + 2);
}

void handle_cwd(const http::Request&, http::Response& res) {
  res.json(Json{{"cwd", fs::current_path().string()}});
}

void handle_upload(const http::Request& req, http::Response& res) {
  const http::FormPart* file = req.form_part("file");
  if (file == nullptr)
    throw http::RequestValidationError({"body", "file"}, "Field required", "missing");
  if (file->filename.empty())
    throw http::RequestValidationError({"body", "file"}, "Expected UploadFile, received: str",
                                       "value_error");
  bool to_cdn = false;
  if (auto flag = req.form_field("upload_to_cdn"); flag && !parse_form_bool(*flag, to_cdn))
    throw http::RequestValidationError({"body", "upload_to_cdn"},
                                       "Input should be a valid boolean, unable to interpret input",
                                       "bool_parsing");

  std::string name = file->filename;
  if (name.find("../") != std::string::npos || !is_safe_upload_name(name))
    throw http::HttpError(500, "Invalid filename: " + name);
  fs::path folder = compute_root_path("input", req);
  auto target = confine_path(folder, name);
  if (!target) throw http::HttpError(500, "Invalid filename: " + name);
  std::error_code ec;
  if (fs::exists(*target, ec)) {
    name = time_prefixed(name);
    target = confine_path(folder, name);
    if (!target) throw http::HttpError(500, "Invalid filename: " + name);
  }
  if (file->path.empty()) {
    write_file_atomic(*target, file->content);
  } else {
    move_file_atomic(file->path, *target);  // the server streamed the upload to disk
  }

  if (to_cdn || is_cloud(req)) {
    res.json(Json{{"file_path", upload_file_to_brannic(*target)}});
    return;
  }
  res.json(Json{{"file_path", std::string(UPLOAD_FOLDER) + "/" + name}});
}

void handle_file(const http::Request& req, http::Response& res) {
  compute_root_path("file", req);  // a cloud user has no file root: not implemented
  std::string name(trim(req.path_param("filename")));
  if (name.find("../") != std::string::npos) throw http::HttpError(500, "Invalid file path");

  std::string url = restore_url_slashes(name);
  if (is_valid_url(url)) {
    if (!req.query.empty()) url += "?" + req.query;
    fs::path temp = make_temp_file(url);
    // Sent from memory so the temporary file does not outlive the request.
    std::string content;
    try {
      content = read_file(temp);
    } catch (...) {
      fs::remove(temp);
      throw;
    }
    fs::remove(temp);
    res.text(std::move(content), http::content_type_for(temp));
    return;
  }

  // Outside the working directory (a NUL, an absolute path, a link out) is refused like "../";
  // inside it, the files that hold keys are as absent as a missing one.
  auto target = confine_path(fs::current_path(), name);
  if (!target) throw http::HttpError(500, "Invalid file path");
  auto file = usable_local_file(target->native());
  if (!file) throw http::HttpError(404, "File not found");
  res.send_file(*file);
}

// ---- Items ----------------------------------------------------------------------------------

void handle_list(const http::Request& req, http::Response& res) {
  res.text(fetch_workflow_list(item_root(req, body_of(req)["type"])), "application/json");
}

void handle_template_list(const http::Request& req, http::Response& res) {
  const Json& body = body_of(req);
  auto root = template_root(body["type"].get<std::string>());
  if (!root) throw http::HttpError(400, "Invalid type specified");
  res.json(Json{
      {"data", template_listing(*root, body["categories"])}, {"success", true}, {"message", ""}});
}

const std::vector<const char*>* item_files(const std::string& type) {
  static const std::vector<const char*> kWorkflow = {"tavrix.json", "reactflow.json"};
  static const std::vector<const char*> kApp = {"automata.json", "reactflow.json"};
  if (type == "workflow") return &kWorkflow;
  if (type == "app") return &kApp;
  return nullptr;
}

Json created(const std::string& id) {
  return Json{{"data", {{"id", id}}}, {"success", true}, {"message", ""}};
}

const Json kDone = Json{{"success", true}, {"message", ""}};

void handle_create(const http::Request& req, http::Response& res) {
  const Json& body = body_of(req);
  std::string type = body["type"];
  std::string template_id = body["template_id"];
  if (!template_id.empty()) require_component(template_id, "template_id");
  fs::path root = item_root(req, type);
  fs::path comfy_root = compute_root_path("comfy_workflow", req);
  std::string id = get_unique_workflow_id(root);
  fs::path latest = root / id / "latest";
  fs::create_directories(latest);

  Json metadata = body;
  metadata["version"] = get_current_version();
  write_json_file(latest / "metadata.json", metadata, kItemJson);

  const auto* files = item_files(type);
  if (files == nullptr) {
    res.failure("type " + type + " is not supported");
    return;
  }
  std::optional<fs::path> templates = template_root(type);
  for (const char* file : *files) {
    Json content = Json::object();
    if (!template_id.empty()) {
      content = read_json_file(inside(*templates, *templates / template_id / "latest" / file));
      if (std::string_view(file) == "automata.json")
        duplicate_comfy_workflow(content, *template_root("comfy_workflow"), comfy_root);
    }
    write_json_file(latest / file, content, kItemJson);
  }
  res.json(created(id));
}

void handle_edit(const http::Request& req, http::Response& res) {
  const Json& body = body_of(req);
  fs::path root = item_root(req, body["type"]);
  fs::path latest = item_folder(root, body["id"], "id") / "latest";
  fs::path metadata_file = inside(root, latest / "metadata.json");
  std::error_code ec;
  if (!fs::exists(metadata_file, ec) && !fs::exists(inside(root, latest / "automata.json"), ec))
    throw http::HttpError(404, "Metadata file not found");
  Json metadata = body;
  metadata.erase("type");
  metadata.erase("id");
  write_json_file(metadata_file, metadata, kItemJson);
  res.json(kDone);
}

void handle_duplicate(const http::Request& req, http::Response& res) {
  const Json& body = body_of(req);
  fs::path root = item_root(req, body["type"]);
  fs::path source = item_folder(root, body["id"], "id");
  std::error_code ec;
  if (!fs::exists(source, ec)) throw http::HttpError(404, "Source workflow not found");
  std::string id = get_unique_workflow_id(root);
  copy_tree(source, root / id);
  fs::path source_metadata = inside(root, source / "latest" / "metadata.json");
  if (!fs::exists(source_metadata, ec)) throw http::HttpError(404, "Metadata file not found");
  Json metadata = read_json_file(source_metadata);
  if (!metadata.is_object())
    throw std::runtime_error(source_metadata.string() + " is not an object");
  metadata["name"] = body["name"];
  write_json_file(root / id / "latest" / "metadata.json", metadata, kItemJson);
  res.json(created(id));
}

void handle_delete(const http::Request& req, http::Response& res) {
  const Json& body = body_of(req);
  fs::path root = item_root(req, body["type"]);
  item_folder(root, body["id"], "id");
  // The entry itself goes: a link is not an item, and its target must not be removed through it.
  fs::path entry = root / body["id"].get<std::string>();
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(entry, ec)))
    throw http::HttpError(404, "The workflow to delete does not exist");
  // Renamed aside first, so a save or a listing meanwhile never sees half an item.
  try {
    remove_folder(entry);
  } catch (const std::exception&) {
    if (!fs::exists(fs::symlink_status(entry, ec)))  // another delete was quicker
      throw http::HttpError(404, "The workflow to delete does not exist");
    throw;
  }
  res.json(kDone);
}

void handle_save_as_template(const http::Request& req, http::Response& res) {
  const Json& body = body_of(req);
  fs::path app_root = compute_root_path("app", req);
  fs::path comfy_root = compute_root_path("comfy_workflow", req);
  fs::path source = item_folder(app_root, body["app_id"], "id") / "latest";
  std::string id = get_unique_workflow_id(app_root);
  fs::path target = *template_root("app") / id / "latest";
  // Only media of the caller's own tree are uploaded in place of their paths.
  fs::path own_tree = is_cloud(req) ? fs::path(compute_root_path("", req)) : fs::current_path();

  for (const char* file : {"reactflow.json", "automata.json", "metadata.json"}) {
    Json content = read_json_file(inside(app_root, source / file));
    std::string_view name(file);
    if (name == "automata.json") {
      duplicate_comfy_workflow(content, comfy_root, *template_root("comfy_workflow"));
      content = process_local_file_path_async(content, kTemplateUploadWorkers, own_tree);
    } else if (name == "metadata.json") {
      if (!content.is_object()) throw std::runtime_error("metadata.json is not an object");
      content["categories"] = body["categories"];
    }
    write_json_file(target / file, content, kItemJson);
  }
  res.json(created(id));
}

}  // namespace

std::optional<fs::path> template_root(std::string_view type) {
  if (type == "app" || type == "workflow" || type == "comfy_workflow")
    return fs::path(ASSET_ROOT) / "templates" / std::string(type);
  return std::nullopt;
}

std::string get_unique_workflow_id(const fs::path& root) {
  for (;;) {
    std::string id = uuid1_text();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root / id, ec))) return id;
  }
}

std::string get_unique_comfyui_workflow_id(const fs::path& root) {
  for (;;) {
    std::string id = generate_comfyui_workflow_id();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root / id, ec))) return id;
  }
}

void duplicate_comfy_workflow(Json& automata, const fs::path& source_root,
                              const fs::path& target_root) {
  if (!automata.is_object() || !automata.contains("blocks")) return;
  for (Json& state : automata["blocks"]) {
    if (!state.is_object() || !state.contains("blocks") || !state["blocks"].is_structured())
      continue;
    for (Json& entry : state["blocks"]) {
      if (!entry.is_object() || !entry.contains("comfy_workflow_id")) continue;
      Json& id = entry["comfy_workflow_id"];
      if (id.is_null()) continue;  // the task names its bundle by "location"
      if (!id.is_string() || !is_path_component(id.get_ref<const std::string&>()))
        throw http::HttpError(400, "Invalid comfy_workflow_id");
      auto source = confine_component(source_root, id.get_ref<const std::string&>());
      std::error_code ec;
      if (!source || !fs::is_directory(*source, ec))
        throw std::runtime_error("ComfyUI workflow not found: " +
                                 (source_root / id.get<std::string>()).string());
      std::string new_id = get_unique_comfyui_workflow_id(target_root);
      copy_tree(*source, target_root / new_id);
      id = new_id;
    }
  }
}

}  // namespace wendral
