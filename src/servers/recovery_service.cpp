/*
 * Restores apps from an uploaded zip archive into the caller's project tree. handle_recovery
 * validates the form and makes sure the archive is a file on disk. recover_uploaded_archive then
 * resolves the caller's roots and hands everything to recover_archive, which unpacks the archive
 * into a scratch folder, lists conflicts, and either stops for cancel or runs restore_app for each
 * app folder. Each version is placed according to the strategy, and the ComfyUI workflows and
 * workflows it references are copied after it. Under keep_backup, a clashing dependency gets a
 * fresh id, and the placed automata.json is rewritten to point at it. Per-folder mutexes make
 * recoveries that touch the same folder take turns, and failures are reported per version and per
 * dependency in the result.
 */
#include "servers/recovery_service.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "infra/confine.h"
#include "infra/files.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/uuid.h"
#include "servers/http/response.h"
#include "servers/project_tree.h"
#include "servers/scratch_folder.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// ---- Request record ----
// A multipart form, so the JSON record machinery does not apply; the form is checked here, before
// anything is written, and refused with 422 naming the field.
struct RecoveryRequest {
  // Points into the request's form parts, so it is only valid while `req` lives.
  const http::FormPart* file;
  RecoveryStrategy strategy;
};

RecoveryRequest recovery_request(const http::Request& req) {
  const http::FormPart* file = req.form_part("file");
  if (file == nullptr)
    throw http::RequestValidationError({"body", "file"}, "Field required", "missing");
  auto text = req.form_field("strategy");
  // A missing strategy field means replace_all; a field that is present but unknown is refused
  // with 422.
  if (!text) return {file, RecoveryStrategy::replace_all};
  auto strategy = parse_recovery_strategy(*text);
  if (!strategy)
    throw http::RequestValidationError(
        {"body", "strategy"},
        "Input should be 'replace_all', 'keep_backup', 'skip_existing' or 'cancel'", "enum");
  return {file, *strategy};
}

void handle_recovery(const http::Request& req, http::Response& res);

// An upload waits for its recovery in a folder of its own in the data directory's temporary
// folder, not in memory.
constexpr const char* kUploadPrefix = "recovery_upload_";
constexpr const char* kUploadParent = "temp";

}  // namespace

// ---- Routes ----

void register_recovery_service(http::Router& router) {
  // Abandoned scratch folders of both prefixes are cleared at registration, before the route
  // exists and any recovery can create new ones.
  ScratchFolder::remove_abandoned("recovery_");
  ScratchFolder::remove_abandoned(kUploadPrefix, kUploadParent);
  router.post("/api/app/recovery", handle_recovery, {.accepts_uploads = true});
}

// The match is exact and case-sensitive: "Replace_all" is refused.
std::optional<RecoveryStrategy> parse_recovery_strategy(std::string_view text) {
  if (text == "replace_all") return RecoveryStrategy::replace_all;
  if (text == "keep_backup") return RecoveryStrategy::keep_backup;
  if (text == "skip_existing") return RecoveryStrategy::skip_existing;
  if (text == "cancel") return RecoveryStrategy::cancel;
  return std::nullopt;
}

namespace {

// Upper-case digits are refused, so only ids in the 32-digit lower-case form count.
bool is_hex_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The first component of exactly 32 lower-case hex digits with a "/" on each side.
std::optional<std::string> comfy_id_of(std::string_view location) {
  // Only components with a "/" on both sides are candidates. In "a/<32 hex>/run" the id is found,
  // but a leading "<32 hex>/run" is not, because the search starts after the first "/".
  std::size_t open = location.find('/');
  while (open != std::string_view::npos) {
    std::size_t close = location.find('/', open + 1);
    // The last component has no closing "/", so it is never taken.
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view part = location.substr(open + 1, close - open - 1);
    if (is_hex_id(part)) return std::string(part);
    open = close;
  }
  return std::nullopt;
}

// Uses a linear search that keeps the order in which ids were first seen; each dependency is then
// restored once per version.
void add_once(std::vector<std::string>& ids, std::string id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

// Calls f(task) for every task object of every state's `blocks` array.
template <typename F>
void for_each_task(Json& automata, F&& f) {
  // A missing or wrongly typed "blocks" container is skipped silently, so a malformed document
  // yields no tasks instead of throwing.
  if (!automata.is_object() || !automata.contains("blocks") || !automata["blocks"].is_object())
    return;
  for (auto& [id, state] : automata["blocks"].items()) {
    if (!state.is_object() || !state.contains("blocks") || !state["blocks"].is_array()) continue;
    for (auto& task : state["blocks"])
      if (task.is_object()) f(task);
  }
}

}  // namespace

VersionDependencies version_dependencies(const Json& automata) {
  VersionDependencies found;
  // for_each_task needs a mutable document, so it walks a copy and the caller's document is never
  // changed.
  Json copy = automata;
  for_each_task(copy, [&](Json& task) {
    if (auto it = task.find("location"); it != task.end() && it->is_string()) {
      // A location adds a dependency only when it holds a hex component. A workflow_id is taken as
      // it is and checked later by dependency_components.
      if (auto id = comfy_id_of(it->get<std::string>())) add_once(found.comfy_workflows, *id);
    }
    if (auto it = task.find("workflow_id"); it != task.end() && it->is_string())
      add_once(found.workflows, it->get<std::string>());
  });
  return found;
}

namespace {

// The sub-folders that are items or versions: hidden entries (a change in progress, anything the
// archive carries under a dot) never are.
std::vector<fs::path> sub_folders(const fs::path& folder) {
  std::vector<fs::path> found;
  // This throws on an unreadable folder. is_directory follows links, so the is_symlink check is
  // what keeps linked folders out.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().native().starts_with('.')) continue;
    if (entry.is_directory() && !entry.is_symlink()) found.push_back(entry.path());
  }
  return found;
}

// A copy of `from` fills a new folder.
std::function<void(const fs::path&)> copy_of(const fs::path& from) {
  // The lambda owns its own copy of `from`, so it stays valid wherever place_folder calls it; it
  // fills whatever staging path it is given.
  return [from](const fs::path& staging) {
    fs::copy(from, staging, fs::copy_options::recursive);
  };
}

// Recoveries that meet in one folder of the project tree (two restores of one app, two apps that
// share a dependency) take turns there; others run side by side.
class FolderLocks {
 public:
  std::shared_ptr<std::mutex> of(const fs::path& folder) {
    // Keys on the absolute, normalised path, so "data/app/x" and "./data/app/x" share one mutex.
    std::string key = fs::absolute(folder).lexically_normal().string();
    std::lock_guard lock(mutex_);
    // Expired entries are pruned on every call, so the map only holds folders whose turn is still
    // held or awaited.
    for (auto it = locks_.begin(); it != locks_.end();)
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& slot = locks_[key];
    // The weak_ptr lets a mutex die when its last FolderTurn ends. A later call for the same
    // folder then creates a new one.
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<std::mutex>();
      slot = held;
    }
    return held;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

FolderLocks& folder_locks() {
  static FolderLocks locks;
  return locks;
}

struct FolderTurn {
  explicit FolderTurn(const fs::path& folder)
      : mutex(folder_locks().of(folder)), lock(*mutex) {}
  // Declared before `lock`: the shared_ptr is set first, and the lock is released before the
  // mutex's last reference goes away.
  std::shared_ptr<std::mutex> mutex;
  std::lock_guard<std::mutex> lock;
};

// Counts up until a name is free: with base "latest_copy" it tries latest_copy, then latest_copy1,
// latest_copy2, and so on.
fs::path first_free(const fs::path& folder, const std::string& base) {
  if (!fs::exists(folder / base)) return folder / base;
  for (int i = 1;; ++i) {
    fs::path candidate = folder / (base + std::to_string(i));
    if (!fs::exists(candidate)) return candidate;
  }
}

Json conflicts_of(const fs::path& source_apps, const fs::path& target_apps) {
  Json conflicts = Json::array();
  if (!fs::is_directory(source_apps)) return conflicts;
  // An app counts as a conflict as soon as its folder exists in the target, even when no version
  // name clashes; "conflicting_versions" is then empty.
  for (const fs::path& app : sub_folders(source_apps)) {
    fs::path existing = target_apps / app.filename();
    if (!fs::is_directory(existing)) continue;
    Json versions = Json::array();
    for (const fs::path& version : sub_folders(app))
      if (fs::exists(existing / version.filename()))
        versions.push_back(version.filename().string());
    conflicts.push_back({{"type", "app"},
                         {"app_id", app.filename().string()},
                         {"conflicting_versions", std::move(versions)}});
  }
  return conflicts;
}

struct Placement {
  std::string status;
  Json error = nullptr;
  fs::path folder;  // where the incoming version now lives
  // Set only for keep_backup, where it holds the copy's path text; otherwise null.
  Json backup = nullptr;
};

// Only a string "name" is changed, "Demo" becoming "Demo_copy". On failure the copy stays and the
// error is recorded on the placement.
void mark_copy_name(const fs::path& copy, Placement& placed) {
  fs::path metadata = copy / "metadata.json";
  if (!fs::exists(metadata)) return;
  try {
    Json data = read_json_file(metadata);
    if (!data.is_object() || !data.contains("name") || !data["name"].is_string()) return;
    data["name"] = data["name"].get<std::string>() + "_copy";
    write_json_file(metadata, data, {.indent = 2, .ensure_ascii = false});
  } catch (const std::exception& e) {
    std::string text =
        "Error updating metadata for backup version " + copy.filename().string() + ": " + e.what();
    log_error(text);
    placed.error = text;
  }
}

// A version whose metadata the item list could not show is refused, as an import refuses it.
void check_version_documents(const fs::path& incoming) {
  fs::path metadata = incoming / kMetadataFile;
  std::error_code ec;
  // A version without metadata passes; unreadable text or a non-object throws before anything is
  // placed.
  if (!fs::exists(metadata, ec)) return;
  auto text = try_read_file(metadata);
  auto value = text ? try_parse_json(*text) : std::nullopt;
  if (!value || !value->is_object())
    throw std::runtime_error(std::string(kMetadataFile) + " is not a JSON object");
}

Placement place_version(const fs::path& incoming, const fs::path& app_target,
                        RecoveryStrategy strategy) {
  check_version_documents(incoming);
  std::string version = incoming.filename().string();
  fs::path target = app_target / version;
  // Checks symlink_status, so a link at the target, even a dangling one, counts as occupied rather
  // than free.
  if (!fs::exists(fs::symlink_status(target))) {
    place_folder(target, copy_of(incoming), false);
    return {"copied", nullptr, target};
  }
  switch (strategy) {
    case RecoveryStrategy::replace_all:
      place_folder(target, copy_of(incoming), true);
      return {"replaced", nullptr, target};
    case RecoveryStrategy::keep_backup: {
      // The existing version is left untouched and the incoming one goes to the first free
      // "<version>_copy" name; only "latest" also gets its displayed name marked.
      fs::path copy = first_free(app_target, version + "_copy");
      place_folder(copy, copy_of(incoming), false);
      Placement placed{"backup_created", nullptr, copy, copy.string()};
      if (version == "latest") mark_copy_name(copy, placed);
      return placed;
    }
    case RecoveryStrategy::skip_existing:
    case RecoveryStrategy::cancel:
      break;
  }
  // An empty folder goes with "skipped", and restore_app does no dependency work for skipped
  // versions.
  return {"skipped", nullptr, {}};
}

std::string fresh_id(const fs::path& root, bool comfy) {
  // Draws ids until one names no entry of `root`; `comfy` chooses between the hex form and the
  // time-based form.
  while (true) {
    std::string id = comfy ? uuid4_hex() : uuid1_text();
    if (!fs::exists(root / id)) return id;
  }
}

void replace_all_text(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a new id that contains the old one is not
  // replaced again: replacing "ab" with "xab" in "ab" gives "xab" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The replacement works on substrings, so a location that embeds the id inside a longer path
// follows the rename too.
void point_at(Json& automata, const std::string& old_id, const std::string& new_id) {
  for_each_task(automata, [&](Json& task) {
    for (const char* member : {"location", "workflow_id"}) {
      auto it = task.find(member);
      if (it == task.end() || !it->is_string()) continue;
      std::string text = it->get<std::string>();
      replace_all_text(text, old_id, new_id);
      *it = text;
    }
  });
}

struct DependencyKind {
  const char* type;
  fs::path source_root;
  fs::path target_root;
  bool comfy;
};

// A dependency id names a folder below its root: one component ("<id>") or more ("<id>/latest",
// the form an app's workflow tasks use), none of them empty, ".", "..", hidden, or holding a
// backslash or NUL. Gives the components.
std::optional<std::vector<std::string>> dependency_components(const std::string& id) {
  // "w1/latest" gives {"w1", "latest"}, while "w1//latest", "../w1" and ".w1" are refused because
  // a component is empty, dotted or hidden.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = id.find('/', start);
    std::string part = id.substr(start, slash == std::string::npos ? std::string::npos
                                                                   : slash - start);
    if (!is_path_component(part) || part.front() == '.') return std::nullopt;
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (id.size() > kMaxPathBytes) return std::nullopt;
  return parts;
}

// The folder of `id` below `root`, links followed; empty when it would leave the root.
std::optional<fs::path> dependency_folder(const fs::path& root, const std::string& id) {
  std::error_code ec;
  // With no root folder, the unconfined path is returned, and the caller's is_directory check then
  // reports the dependency missing.
  if (!fs::is_directory(root, ec)) return root / id;  // nothing there: it cannot exist
  return confine_path(root, id);
}

// Returns true when the dependency was renamed (the document then points at the new id).
bool restore_dependency(const DependencyKind& kind, const std::string& id,
                        const std::string& version, RecoveryStrategy strategy, Json& automata,
                        Json& results) {
  // With cancel and an existing target, no branch below matches and "status" stays null.
  Json result = {{"type", kind.type},
                 {"id", id},
                 {"version", version},
                 {"status", nullptr},
                 {"error", nullptr}};
  bool renamed = false;
  try {
    // Ids come from a document of the archive: they must stay inside their root.
    auto parts = dependency_components(id);
    if (!parts) throw std::runtime_error("invalid dependency id: " + id);
    auto source = dependency_folder(kind.source_root, id);
    auto target = dependency_folder(kind.target_root, id);
    if (!source || !target) throw std::runtime_error("invalid dependency id: " + id);
    std::error_code ec;
    if (!fs::is_directory(*source, ec)) {
      result["status"] = "missing";
      result["error"] = "Source path " + (kind.source_root / id).string() + " does not exist";
    } else {
      // The parent is created first for ids with several components, such as "w1/latest". The lock
      // is per target folder, so two apps that share a dependency take turns.
      fs::create_directories(target->parent_path());
      FolderTurn turn(*target);
      if (!fs::exists(fs::symlink_status(*target))) {
        place_folder(*target, copy_of(*source), false);
        result["status"] = "copied";
      } else if (strategy == RecoveryStrategy::replace_all) {
        place_folder(*target, copy_of(*source), true);
        result["status"] = "replaced";
      } else if (strategy == RecoveryStrategy::keep_backup) {
        // A new first component; the rest of the id ("/latest") stays as it was.
        std::string new_id = fresh_id(kind.target_root, kind.comfy) + id.substr(parts->front().size());
        fs::path renamed_target = kind.target_root / new_id;
        fs::create_directories(renamed_target.parent_path());
        place_folder(renamed_target, copy_of(*source), false);
        // Only the in-memory document changes here; restore_app writes it into the placed version
        // once all dependencies are done.
        point_at(automata, id, new_id);
        result["status"] = "renamed";
        result["id"] = new_id;
        renamed = true;
      } else if (strategy == RecoveryStrategy::skip_existing) {
        result["status"] = "skipped";
      }
    }
  } catch (const std::exception& e) {
    result["status"] = "error";
    result["error"] = e.what();
  }
  results.push_back(std::move(result));
  return renamed;
}

Json restore_app(const fs::path& app, const fs::path& work, const ItemRoots& targets,
                 RecoveryStrategy strategy) {
  std::string app_id = app.filename().string();
  fs::path app_target = targets.app / app_id;
  fs::create_directories(app_target);
  // Two recoveries of one app take turns: each sees the other's versions whole.
  FolderTurn turn(app_target);
  const DependencyKind comfy{"comfy_workflow", work / "comfy_workflow", targets.comfy_workflow,
                             true};
  const DependencyKind workflow{"workflow", work / "workflow", targets.workflow, false};
  Json versions = Json::array();
  Json dependencies = Json::array();
  for (const fs::path& incoming : sub_folders(app)) {
    std::string version = incoming.filename().string();
    Json read_error = nullptr;
    Json automata = Json::object();
    fs::path document = incoming / "automata.json";
    // A version without automata.json is treated as an empty document and has no dependencies. A
    // read error is recorded, but the version is still placed.
    if (fs::exists(document)) {
      try {
        automata = read_json_file(document);
      } catch (const std::exception& e) {
        log_error("Error reading automata.json for version " + version + ": " + e.what());
        read_error = e.what();
      }
    }
    VersionDependencies uses = version_dependencies(automata);
    Placement placed;
    try {
      placed = place_version(incoming, app_target, strategy);
      // The read error shows only when placing the version reported no error of its own.
      if (placed.error.is_null()) placed.error = read_error;
    } catch (const std::exception& e) {
      std::string text = "Error processing version " + version + ": " + e.what();
      log_error(text);
      placed = {"error", text, {}};
    }
    versions.push_back({{"version", version},
                        {"status", placed.status},
                        {"error", placed.error},
                        {"backup", placed.backup}});
    // Skipped or failed versions do not have their dependencies restored.
    if (placed.status == "skipped" || placed.status == "error") continue;
    bool renamed = false;
    for (const std::string& id : uses.comfy_workflows)
      renamed |= restore_dependency(comfy, id, version, strategy, automata, dependencies);
    for (const std::string& id : uses.workflows)
      renamed |= restore_dependency(workflow, id, version, strategy, automata, dependencies);
    if (!renamed) continue;
    try {
      // The rewrite goes to the placed copy, never to the unpacked source. A failure here is only
      // logged and does not appear in the result.
      write_json_file(placed.folder / "automata.json", automata,
                      {.indent = 2, .ensure_ascii = false});
    } catch (const std::exception& e) {
      log_error("Error writing updated automata.json for version " + version + ": " + e.what());
    }
  }
  auto any = [&](const char* status) {
    return std::any_of(versions.begin(), versions.end(),
                       [&](const Json& v) { return v["status"] == status; });
  };
  bool all_skipped = std::all_of(versions.begin(), versions.end(),
                                 [](const Json& v) { return v["status"] == "skipped"; });
  // Precedence runs replaced, then backup_created, then skipped, then copied. Copied plus skipped
  // versions give "copied", and an app with no versions gives "skipped", because all_of is true on
  // an empty list.
  std::string type = any("replaced")         ? "replaced"
                     : any("backup_created") ? "backup_created"
                     : all_skipped           ? "skipped"
                                             : "copied";
  return {{"type", type},
          {"app_info", {{"type", "app"}, {"app_id", app_id}}},
          {"versions", std::move(versions)},
          {"dependencies", std::move(dependencies)}};
}

}  // namespace

Json recover_archive(const fs::path& archive, const fs::path& work, const ItemRoots& targets,
                     RecoveryStrategy strategy, const UnzipLimits& limits) {
  // A name no upload can take: the uploaded archive lies in `work` under its own name.
  fs::path unpacked = work / ("unpacked_" + uuid4_hex());
  fs::create_directories(unpacked);
  unzip_into(archive, unpacked, limits);
  fs::path source_apps = unpacked / "app";
  Json conflicts = conflicts_of(source_apps, targets.app);
  Json results = Json::array();
  // Cancel stops only when there are conflicts, and even then "success" is true; without
  // conflicts, cancel goes on like skip_existing.
  if (!conflicts.empty() && strategy == RecoveryStrategy::cancel) {
    return {{"success", true},
            {"message", "Recovery cancelled due to conflicts"},
            {"data", {{"conflicts", std::move(conflicts)}, {"results", std::move(results)}}}};
  }
  // An archive without an "app" folder restores nothing and still reports completion, with empty
  // results.
  if (fs::is_directory(source_apps)) {
    fs::create_directories(targets.app);
    fs::create_directories(targets.comfy_workflow);
    fs::create_directories(targets.workflow);
    for (const fs::path& app : sub_folders(source_apps))
      results.push_back(restore_app(app, unpacked, targets, strategy));
  }
  return {{"success", true},
          {"message", "Recovery completed successfully"},
          {"data", {{"conflicts", std::move(conflicts)}, {"results", std::move(results)}}}};
}

UnzipLimits restore_limits() {
  constexpr double kMiB = 1024.0 * 1024.0;
  UnzipLimits limits;
  // The settings are in MiB and are scaled to bytes: 512 gives 536870912.
  limits.max_total_bytes =
      static_cast<std::uint64_t>(setting_value(settings::kRestoreMaxMb) * kMiB);
  limits.max_ratio = setting_value(settings::kRestoreMaxRatio);
  limits.ratio_floor_bytes =
      static_cast<std::uint64_t>(setting_value(settings::kRestoreRatioFloorMb) * kMiB);
  return limits;
}

Json recover_uploaded_archive(const fs::path& archive, const http::Request& req,
                              RecoveryStrategy strategy) {
  ScratchFolder work("recovery_" + std::to_string(std::time(nullptr)) + "_");
  // The roots are resolved per request, so a cloud user restores into its own root. A refused user
  // id throws here, and handle_recovery answers it with 500 "Recovery failed".
  ItemRoots targets{compute_root_path("app", req), compute_root_path("comfy_workflow", req),
                    compute_root_path("workflow", req)};
  return recover_archive(archive, work.path(), targets, strategy, restore_limits());
}

namespace {

std::string upload_name(const std::string& filename) {
  // Keeps what follows the last "/" or "\", or the whole name when there is neither: "C:\x\a.zip"
  // gives "a.zip". An empty name, "." or ".." falls back to "uploaded_<seconds>.zip".
  std::string base = filename.substr(filename.find_last_of("/\\") + 1);
  if (is_path_component(base)) return base;
  return "uploaded_" + std::to_string(std::time(nullptr)) + ".zip";
}

void handle_recovery(const http::Request& req, http::Response& res) {
  // Validation runs outside the try, so a 422 for a bad form is not turned into a 500.
  RecoveryRequest request = recovery_request(req);
  try {
    // The server streamed the upload to a file already: the archive is read from there as it is
    // unpacked. A part that arrived in memory is written to a file first.
    if (!request.file->path.empty()) {
      res.json(recover_uploaded_archive(request.file->path, req, request.strategy));
      return;
    }
    ScratchFolder upload(kUploadPrefix, kUploadParent);
    fs::path archive = upload.path() / upload_name(request.file->filename);
    write_file_atomic(archive, request.file->content);
    res.json(recover_uploaded_archive(archive, req, request.strategy));
  } catch (const std::exception& e) {
    // Any std::exception from unpacking or restoring becomes a 500 whose detail carries its
    // message.
    throw http::HttpError(500, std::string("Recovery failed: ") + e.what());
  }
}

}  // namespace

}  // namespace wendral
