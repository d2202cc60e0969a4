/*
 * Sets up the project tree at start, cleans it at start-up, and resolves each request's folders.
 * init_project_tree reads the project root setting first and only then computes the save-root
 * globals, because compute_root_path reads PROJECT_ROOT on every call.
 * remove_stale_temporary_files sweeps the working directory and then, with whatever entry budget
 * is left, PROJECT_ROOT. compute_root_path maps a root type and optional headers to a folder,
 * creating that folder on the way. The remaining helpers format stat times and create the default
 * settings and model-status files.
 */
#include "servers/project_tree.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

#include "infra/config_env.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "servers/settings_service.h"

namespace wendral {

namespace fs = std::filesystem;

// These defaults stay in place until init_project_tree replaces them with the configured root and
// the roots that compute_root_path derives from it.
std::string PROJECT_ROOT = "data";
std::string WORKFLOW_SAVE_ROOT = "data/workflow";
std::string APP_SAVE_ROOT = "data/app";
std::string APP_RUNS_SAVE_ROOT = "data/runs/app";
std::string WORKFLOW_RUNS_SAVE_ROOT = "data/runs/workflow";
fs::path web_build_path;
Json launch_args;

namespace {

// Puts exactly one "/" between the parts and leaves it out when either side is empty: join("",
// "app") gives "app", and join("data", "runs/app") gives "data/runs/app".
std::string join(const std::string& root, std::string_view rest) {
  if (root.empty()) return std::string(rest);
  if (rest.empty()) return root;
  return root + "/" + std::string(rest);
}

}  // namespace

RootTypeNotImplemented::RootTypeNotImplemented(std::string_view root_type)
    : std::runtime_error("root_type `" + excerpt(root_type) + "` is not implemented") {}

void init_project_tree() {
  // This must come before the save roots are computed below, since compute_root_path builds each
  // local root from PROJECT_ROOT.
  PROJECT_ROOT = setting_value(settings::kProjectRoot);
  set_config_values({{settings::kProjectRoot.name(), PROJECT_ROOT}});
  log_info("current project root: " + PROJECT_ROOT);

  fs::create_directories(OUTPUT_FOLDER);
  // No headers are passed, so each root is the local one, for example "data/workflow".
  WORKFLOW_SAVE_ROOT = compute_root_path("workflow");
  APP_SAVE_ROOT = compute_root_path("app");
  APP_RUNS_SAVE_ROOT = compute_root_path("app_run");
  WORKFLOW_RUNS_SAVE_ROOT = compute_root_path("workflow_run");
  set_config_values({{"MODEL_DIR", MODEL_DIR}, {"MODELS_STATUS_PATH", MODELS_STATUS_PATH}});

  // compute_root_path has already created the save roots. This loop adds the upload folder and
  // PROJECT_ROOT/comfy_workflow, and create_directories does nothing for a folder that already
  // exists.
  for (const std::string& folder :
       {std::string(UPLOAD_FOLDER), WORKFLOW_SAVE_ROOT, APP_SAVE_ROOT, APP_RUNS_SAVE_ROOT,
        WORKFLOW_RUNS_SAVE_ROOT, PROJECT_ROOT + "/comfy_workflow"}) {
    fs::create_directories(folder);
  }
}

namespace {

// Deep enough for a cloud user's versions (data_cloud/user_<id>/app/<id>/<version>/file) and the
// run records; a bound on entries keeps start-up quick whatever the user keeps in the folder.
constexpr int kSweepDepth = 8;
constexpr std::size_t kSweepEntries = 200000;

// Counts down `budget` once for every entry it visits, folders included, so the caller can share
// one bound across several sweeps. Returns the number of files removed plus the number of entries
// settled.
std::size_t sweep_folder(const fs::path& folder, std::size_t& budget) {
  std::size_t removed = 0;
  std::set<fs::path> changed;  // folders holding a hidden sibling of an interrupted change
  std::error_code ec;
  // Uses the error_code forms, so an unreadable or vanished folder ends the walk instead of
  // throwing; if the folder cannot be opened, ec is set and the loop never runs.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (budget == 0) {
      log_warning("stale temporary files: stopped after " + std::to_string(kSweepEntries) +
                  " entries");
      break;
    }
    --budget;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      bool hidden = entry.path().filename().native().starts_with('.');
      if (hidden && is_change_sibling(entry.path().filename().native()))
        changed.insert(entry.path().parent_path());
      // depth() is 0 for entries directly in `folder`. A folder at depth 7 is still listed but not
      // entered (7 + 1 >= 8), so files are seen at most 8 levels down.
      if (hidden || it.depth() + 1 >= kSweepDepth) it.disable_recursion_pending();
      continue;
    }
    // Every other file is left alone, whatever its name looks like.
    if (!is_stale_write_temp(entry.path())) continue;
    std::error_code remove_ec;
    if (fs::remove(entry.path(), remove_ec)) {
      log_info("removed stale temporary file " + entry.path().lexically_normal().string());
      ++removed;
    }
  }
  // After the walk: settling renames entries of the folders it went through.
  for (const fs::path& parent : changed) removed += settle_interrupted_changes(parent);
  return removed;
}

}  // namespace

// Both sweeps draw on one budget, so if the working directory uses up all 200000 entries,
// PROJECT_ROOT is not walked at all.
std::size_t remove_stale_temporary_files() {
  std::size_t budget = kSweepEntries;
  std::size_t removed = sweep_folder(".", budget);
  std::error_code ec;
  fs::path project_root = fs::absolute(PROJECT_ROOT, ec);
  // PROJECT_ROOT is swept only when it is an existing folder that lies_inside does not place
  // within "." and that is not "." itself. This keeps entries from being visited twice. An error
  // from any of these checks cancels the second sweep.
  bool elsewhere = !ec && fs::is_directory(project_root, ec) && !lies_inside(".", project_root) &&
                   !fs::equivalent(".", project_root, ec);
  if (elsewhere && !ec) {
    removed += sweep_folder(project_root, budget);
  }
  return removed;
}

// Only checks that the header is present: its value is checked later, by compute_root_path. A null
// map means an internal caller, which is never cloud.
bool is_cloud(const http::HeaderMap* headers) {
  return headers && headers->find(kCloudUserHeader) != headers->end();
}

bool is_cloud(const http::Request& request) {
  return is_cloud(&request.headers);
}

// The cloud user id is checked before anything else, so a refused id throws before any folder is
// created. For example, id "42" with "app_run" gives "data_cloud/user_42/runs/app". A local
// "input" gives "input" rather than a folder under PROJECT_ROOT. A local "file" returns "" early,
// while a cloud "file" reaches the final else and throws.
std::string compute_root_path(std::string_view root_type, std::string_view /*project_root*/,
                              const http::HeaderMap* headers) {
  std::string root;
  bool cloud = false;
  if (headers) {
    if (auto it = headers->find(kCloudUserHeader); it != headers->end()) {
      // The id names one folder below data_cloud/: nothing that could step out of it.
      if (!is_path_component(it->second)) throw RootTypeNotImplemented(root_type);
      root = "data_cloud/user_" + it->second;
      cloud = true;
    }
  }
  if (!cloud) {
    if (root_type == "file") return "";
    root = PROJECT_ROOT;
  }

  std::string path;
  if (root_type == "workflow" || root_type == "app" || root_type == "comfy_workflow" ||
      root_type == "temp") {
    path = join(root, root_type);
  } else if (root_type == "app_run") {
    path = join(root, "runs/app");
  } else if (root_type == "workflow_run") {
    path = join(root, "runs/workflow");
  } else if (root_type == "input") {
    path = cloud ? join(root, "input") : std::string(UPLOAD_FOLDER);
  } else if (root_type.empty()) {
    path = root;
  } else {
    throw RootTypeNotImplemented(root_type);
  }
  log_debug("root_path " + path);
  // The returned folder exists on return; a failed creation throws std::filesystem::error.
  fs::create_directories(path);
  return path;
}

std::string ctime_text(std::time_t time) {
  // localtime_r writes into a local struct rather than shared static storage, which matters
  // because handlers run on several threads.
  std::tm local{};
  ::localtime_r(&time, &local);
  char buffer[64];
  // The C ctime layout: "Wed Jun  9 04:26:40 1993" (day of the month padded with a blank).
  std::strftime(buffer, sizeof(buffer), "%a %b %e %H:%M:%S %Y", &local);
  return buffer;
}

FileTimes get_file_times(const fs::path& path) {
  struct stat info {};
  // stat follows links, so the times are those of the link's target. errno is copied at once,
  // before logging could change it.
  if (::stat(path.c_str(), &info) != 0) {
    std::error_code ec(errno, std::generic_category());
    log_error("An error occurred: [Errno " + std::to_string(ec.value()) + "] " + ec.message() +
              ": '" + path.string() + "'");
    return {};
  }
  // Linux keeps no creation time in stat; the inode change time stands in for it, as it does
  // for Python's os.path.getctime.
  double modified =
      static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  // The two texts keep only whole seconds, while the timestamp keeps nanoseconds: 1500000000 s and
  // 250000000 ns give 1500000000.25.
  return FileTimes{ctime_text(info.st_ctim.tv_sec), ctime_text(info.st_mtim.tv_sec), modified};
}

void initialize_envs() {
  const fs::path settings = "settings.json";
  // An existing settings.json is never rewritten here, even when it lacks "model_location".
  if (!fs::exists(settings)) {
    Json initial = Json::object();
    initial["model_location"] = "models";
    initial["envs"] = Json::object();
    write_json_file(settings, initial);
  }
  Json content = read_json_file(settings);
  // The check comes before the models folder is created, so a malformed file leaves the models
  // folder untouched.
  if (!content.is_object() || !content.contains("envs") || !content["envs"].is_object()) {
    throw std::runtime_error("settings.json has no \"envs\" object");
  }
  fs::create_directories(MODEL_DIR);
  // An existing status file is kept as it is.
  if (!fs::is_regular_file(MODELS_STATUS_PATH)) {
    write_json_file(MODELS_STATUS_PATH, Json::object());
  }
  export_envs(content["envs"]);
}

}  // namespace wendral
