// The project tree: the folders every endpoint group reads and writes, relative to the working
// directory (the data directory). The folder globals are fixed by `init_project_tree` at start
// and only read afterwards, so any thread may read them without a lock.
// A cloud user (a request carrying "x-brannic-openapi-user-id") gets a root of its own under
// data_cloud/user_<id>; `compute_root_path` is the one place that decides a request's folders.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/trace.h"  // propagate_trace: hands a request's trace to a run thread
#include "servers/http/request.h"

namespace wendral {

inline constexpr const char* kCloudUserHeader = "x-brannic-openapi-user-id";

// The documents of an item's version folder, and a ComfyUI workflow bundle in its folder.
inline constexpr const char* kAutomataFile = "automata.json";
inline constexpr const char* kReactflowFile = "reactflow.json";
inline constexpr const char* kMetadataFile = "metadata.json";
inline constexpr const char* kWorkflowFile = "tavrix.json";
inline constexpr const char* kBundleFile = "workflow.wendral.json";

// Folder globals (relative paths). PROJECT_ROOT and the save roots are set by init_project_tree.
extern std::string PROJECT_ROOT;  // TAVRIX_PROJECT_ROOT, default "data"
inline constexpr const char* ASSET_ROOT = "assets";
inline constexpr const char* UPLOAD_FOLDER = "input";
inline constexpr const char* OUTPUT_FOLDER = "output";
inline constexpr const char* MODEL_DIR = "models";
inline constexpr const char* CUSTOM_WIDGETS_DIR = "custom_widgets";
inline constexpr const char* MODELS_STATUS_PATH = "models/model_status.json";
extern std::string WORKFLOW_SAVE_ROOT;       // PROJECT_ROOT/workflow
extern std::string APP_SAVE_ROOT;            // PROJECT_ROOT/app
extern std::string APP_RUNS_SAVE_ROOT;       // PROJECT_ROOT/runs/app
extern std::string WORKFLOW_RUNS_SAVE_ROOT;  // PROJECT_ROOT/runs/workflow
// The folder of the editor's static build (absolute). Empty until set at start.
extern std::filesystem::path web_build_path;
// The parsed command line: {"port", "device", "project_root", "disable_auto_launch", "host"};
// null until the command line is parsed.
extern Json launch_args;

// Raised by compute_root_path for a root type it does not know, and for a refused cloud user id;
// endpoints answer it with status 500 {"detail": what()}.
class RootTypeNotImplemented : public std::runtime_error {
 public:
  explicit RootTypeNotImplemented(std::string_view root_type);
};

// Start steps 4-6: reads PROJECT_ROOT from TAVRIX_PROJECT_ROOT (default "data", written back),
// logs it, creates "output", computes the save roots, exports MODEL_DIR and MODELS_STATUS_PATH,
// and creates "input", the save roots and PROJECT_ROOT/comfy_workflow.
void init_project_tree();

// Start-up clean-up: removes the temporary files that writes killed half-way left in the data
// directory (a ".settings.json.tmp..." holds keys) and in PROJECT_ROOT when that lies elsewhere.
// Only files that is_stale_write_temp names are touched; links are not followed, hidden folders
// are not entered, and the walk is bounded in depth and entries. Each removed path is logged
// (never a file's content). The folder changes that a crash interrupted (the hidden siblings of
// files.h: staging, aside, removing) are finished or rolled back in the same walk. Gives the
// number of entries removed or settled.
std::size_t remove_stale_temporary_files();

// True when the request carries the cloud user header (any case).
bool is_cloud(const http::HeaderMap* headers);
bool is_cloud(const http::Request& request);

// The folder of `root_type` for the caller that sent `headers` (null for an internal caller),
// created with its parents. Root types: "workflow", "app", "comfy_workflow", "temp", "app_run",
// "workflow_run", "input", "" (the root itself), and "file" (the empty path for a local caller).
// A cloud user's root is data_cloud/user_<id>; an id that is empty, "." or "..", or holds a path
// separator (or a NUL) is refused. `project_root` is accepted for callers' convenience and unused.
// Throws RootTypeNotImplemented for anything else (and for "file" with a cloud user).
std::string compute_root_path(std::string_view root_type, std::string_view project_root = "",
                              const http::HeaderMap* headers = nullptr);
inline std::string compute_root_path(std::string_view root_type, const http::Request& request) {
  return compute_root_path(root_type, "", &request.headers);
}

// (creation time, modification time) in the C ctime form "Wed Jun 30 21:49:08 1993" (local
// time), and the modification time in seconds since the epoch. When the file cannot be examined,
// logs "An error occurred: <reason>" and returns three empty values.
struct FileTimes {
  std::optional<std::string> create_time;
  std::optional<std::string> update_time;
  std::optional<double> timestamp;
};
FileTimes get_file_times(const std::filesystem::path& path);

// The C ctime text of a time (without the trailing newline).
std::string ctime_text(std::time_t time);

// Writes settings.json when missing ({"model_location": "models", "envs": {}}), reads it, creates
// the models folder and models/model_status.json when missing, and exports every "envs" entry
// whose name is not empty. Throws std::runtime_error when settings.json is not a JSON object with
// an "envs" object.
void initialize_envs();

}  // namespace wendral
