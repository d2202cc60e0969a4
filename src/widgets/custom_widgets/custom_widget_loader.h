// Custom widget packages: git checkouts of widget packages, one folder each under the custom
// widget root (CUSTOM_WIDGETS_DIR, else "custom_widgets"). At start-up load_custom_widgets
// installs the registered packages that are missing (custom_widget_info.json) and loads every
// package folder, whose widgets register under the folder's name. Also the installer (clone at a
// branch and commit, requirement conflicts against the embedded interpreter), the local git facts
// and the GitHub REST look-ups (host WENDRAL_GITHUB_API, default https://api.github.com).
// Threads: load_custom_widgets runs once, on the start-up thread, before requests are served.
// The other functions may run on any thread, but two installs into one folder must not overlap.
// git always runs as a child process with an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/git_command.h"
#include "infra/json.h"
#include "utils/widget_registry.h"
#include "widgets/custom_widgets/python_widgets.h"  // check_conflicts

namespace wendral {

// The custom widget root: CUSTOM_WIDGETS_DIR, or "custom_widgets" under the working directory.
std::filesystem::path custom_widgets_root();

// ---- git ----

// run_git_command and GitResult: infra/git_command.h.

// The folder's HEAD as a full commit hash. Throws std::runtime_error when git fails.
std::string get_latest_commit_hash(const std::filesystem::path& folder);
// Whether the folder's HEAD is `remote_hash`. Throws like get_latest_commit_hash.
bool check_repo_valid(const std::filesystem::path& folder, const std::string& remote_hash);

struct GitInfo {
  std::string remote_url;             // or "Failed to get remote URL: <error>"
  std::string branch;                 // or "main" when git fails
  std::optional<std::string> commit;  // none when git fails
};
GitInfo get_git_info(const std::filesystem::path& folder);

// ---- GitHub ----

// (owner, repository) of a URL whose path begins with them; ".git" is removed from the
// repository. Throws WendralException WENDRAL-1111 "Invalid GitHub URL" for fewer than two path
// segments.
std::pair<std::string, std::string> parse_github_url(const std::string& url);
// Tag name to commit hash. Throws HttpTransportError without an answer and std::runtime_error
// for a status outside 2xx.
Json get_github_repo_tags(const std::string& url);
// Commit hash to {"author", "date", "message"} (the first page). Throws like the tags.
Json get_github_repo_commits(const std::string& url);
// `commit` itself unless it is "latest" (no request then); for "latest" the head of `branch`,
// or none (logged) when GitHub does not answer 200. Throws HttpTransportError without an answer.
std::optional<std::string> get_github_repo_hash(const std::string& url,
                                                const std::string& branch = "main",
                                                const std::string& commit = "latest");

// ---- Installing ----

// Clones `git_url` at `branch` into `folder`, checks out `commit` when given, and reports the
// checkout's requirements that conflict with the embedded interpreter's packages. The studio
// installs no requirements. Every failure is logged ("An error occurred during git or pip
// operations: ...") and nothing is thrown; a partly cloned folder stays, except one whose git
// call was stopped at its deadline (each call's own, or `deadline`), which is removed so that the
// next start tries again. True when the checkout is complete.
bool install_widget(const std::string& git_url, const std::filesystem::path& folder,
                    const std::optional<std::string>& commit = std::nullopt,
                    const std::string& branch = "main",
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Installs what the widget tasks of `workflow` (its "blocks") need: each task in mode "widget"
// whose package_name ("<prefix>/<package>", or a bare package name) is set must name a package
// of `packages` (package name to {"git", ...}), else WendralException WENDRAL-1112. A missing
// folder is installed from branch main; a checkout whose HEAD is not the head of main on GitHub
// is installed again beside it as "<package>-<first 6 hex digits>", and the task's package_name
// then names that folder (its prefix kept). Throws std::runtime_error when GitHub gives no head.
void install_missing_widgets(Json& workflow, const Json& packages);

// ---- Loading ----

// Runs the package folder (or single file) `root`/`folder_name` as the module `module_name`;
// the widgets it registers go into `registry` under the current package. Throws PythonError
// when the package fails to load.
void load_module(const std::string& folder_name, const std::string& root,
                 const std::string& module_name, Registry& registry = WIDGETS);

// A package folder that failed to load at start-up.
struct PackageLoadError {
  std::string package;
  std::string error;      // one line, e.g. "ModuleNotFoundError: No module named 'x'"
  std::string traceback;  // Python's full traceback
};

// Start-up: installs the packages of custom_widget_info.json (working directory) whose folders
// are missing, all within WENDRAL_PACKAGE_INSTALL_TIMEOUT seconds (default 300; a package name
// that is not one folder name is refused with a log line), then loads every folder of the root not starting with "." or "__", in name order,
// each under its folder name as current package. A package that fails to load is skipped: the
// error and traceback go to the log, and the catalogue lists it in the group "Custom Widget
// Errors" as the widget "<package>:load_error", whose runs fail with the load error. A package
// that was not installed (its clone failed, or the bound ran out) is logged and listed there as
// "<package>:not_installed"; the next start tries it again.
void load_custom_widgets(Registry& registry = WIDGETS);

// The packages that failed in load_custom_widgets (not installed, or failed to load), in order.
std::vector<PackageLoadError> custom_widget_load_errors();

}  // namespace wendral
