/*
 * Clones package repositories into folders of the custom widget root and keeps a workflow's widget
 * tasks pointing at checkouts that match GitHub. install_widget runs the clone, an optional
 * detached checkout and a requirements conflict check, and turns any failure into a log line and
 * false. install_missing_widgets walks the workflow's task blocks and resolves each package_name
 * against the registry map. It installs missing folders; when a checkout's HEAD differs from the
 * head of main, it installs a second checkout beside it and rewrites the task's package_name.
 */
#include "widgets/custom_widgets/package_install.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/wendral_exception.h"
#include "infra/confine.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "widgets/custom_widgets/package_git.h"
#include "widgets/custom_widgets/package_github.h"
#include "widgets/custom_widgets/python_widgets.h"  // check_conflicts

namespace wendral {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRequirementsFile = "requirements.txt";

std::vector<std::string> read_requirement_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Each line is trimmed and blank lines are dropped. Lines are not otherwise parsed, so comment
    // lines reach check_conflicts as they are.
    std::string requirement(trim(line));
    if (!requirement.empty()) lines.push_back(std::move(requirement));
  }
  return lines;
}

}  // namespace

fs::path custom_widgets_root() {
  // The setting's value is turned into a path as it is; a relative value resolves against the
  // working directory.
  return setting_value(settings::kCustomWidgetsDir);
}

bool install_widget(const std::string& git_url, const fs::path& folder,
                    const std::optional<std::string>& commit, const std::string& branch,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  try {
    log_info("Cloning repository from " + excerpt(git_url) + " to " + folder.string() +
             " (branch: " + excerpt(branch) + ")");
    // "--" keeps a URL or folder that starts with "-" from being read as an option; which
    // transports git may use is run_git_command's rule.
    git_or_throw({"clone", "--branch", branch, "--", git_url, folder.string()}, {}, deadline);
    log_info("Repository cloned to " + folder.string());
    if (commit) {
      // An empty commit, or one starting with "-", is refused, so git cannot read it as an option.
      if (commit->empty() || commit->front() == '-')
        throw std::runtime_error("invalid commit '" + excerpt(*commit) + "'");
      log_info("Checking out commit " + *commit);
      git_or_throw({"-c", "advice.detachedHead=false", "checkout", "--detach", *commit}, folder,
                   deadline);
      log_info("Checked out to commit " + *commit);
    }
    fs::path requirements = folder / kRequirementsFile;
    // A checkout with no requirements file counts as a complete install.
    if (!fs::is_regular_file(requirements)) {
      log_info("No requirements.txt found. Skipping dependency installation.");
      return true;
    }
    log_info("Found requirements.txt. Checking for dependency conflicts...");
    // Only the conflicting lines are used, and only for the log; the list that does not conflict
    // is ignored.
    auto [conflicting, fine] = check_conflicts(read_requirement_lines(requirements));
    if (!conflicting.empty()) {
      log_warning("Conflicts detected with the following requirements:");
      for (const std::string& line : conflicting) log_warning(line);
    }
    // The studio runs like a packaged build: it never installs packages into its interpreter.
    log_info("No non-conflicting dependencies to install.");
    // True even when conflicts were found.
    return true;
  } catch (const GitTimedOut& e) {
    log_error(std::string("An error occurred during git or pip operations: ") + e.what());
    // A clone cut short leaves a folder that would load as a broken package and keep the next
    // start from trying again.
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of this handler.
    fs::remove_all(folder, ec);
    return false;
  } catch (const std::exception& e) {
    log_error(std::string("An error occurred during git or pip operations: ") + e.what());
    // Other failures leave whatever the clone already wrote in place.
    return false;
  }
}

void install_missing_widgets(Json& workflow, const Json& packages) {
  // A workflow without a "blocks" array is left untouched.
  if (!workflow.is_object() || !workflow.contains("blocks") || !workflow["blocks"].is_array())
    return;
  const fs::path root = custom_widgets_root();
  for (Json& task : workflow["blocks"]) {
    // Only blocks whose type is "task" and whose mode is "widget" are handled; others are skipped.
    if (!task.is_object() || task.value("type", Json()) != "task" ||
        task.value("mode", Json()) != "widget")
      continue;
    Json package_name = task.value("package_name", Json());
    if (!package_name.is_string() || package_name.get_ref<const std::string&>().empty()) continue;
    const std::string full = package_name.get<std::string>();
    // "<prefix>/<package>" as the registry reads it; a bare name is the package itself.
    size_t slash = full.find('/');
    // For example, "org/pkg/sub" gives the prefix "org/" and the package "pkg"; the bare name
    // "pkg" gives an empty prefix and the package "pkg".
    std::string prefix = slash == std::string::npos ? "" : full.substr(0, slash + 1);
    std::string package = full.substr(prefix.size());
    package = package.substr(0, package.find('/'));
    // Refuses names such as ".." that would place the folder outside the root.
    if (!is_path_component(package))
      throw std::runtime_error("package_name " + excerpt(full) +
                               " does not name a package: a package is one folder name");

    auto entry = packages.is_object() ? packages.find(package) : packages.end();
    if (!packages.is_object() || entry == packages.end() || !entry->is_object()) {
      throw WendralException(
          error_codes::kPackageNotRegistered, error_heads::kPackageNotRegistered,
          package + " should be either registered to custom_widget_info.json or to the dependency");
    }
    // "git" is used first, then "repo", and otherwise the empty string; a non-string value also
    // becomes the empty string.
    Json git = entry->value("git", entry->value("repo", Json("")));
    const std::string git_url = git.is_string() ? git.get<std::string>() : "";
    fs::path folder = root / package;
    if (!fs::exists(folder)) {
      // The result of the install is not checked, and the task's package_name is left as it is.
      install_widget(git_url, folder, std::nullopt, "main");
      continue;
    }
    // Always compares with branch main, whatever branch the registry entry names.
    std::optional<std::string> remote = get_github_repo_hash(git_url, "main", "latest");
    if (!remote) {
      throw std::runtime_error("cannot tell whether " + package +
                               " is up to date: GitHub gave no head for its branch main");
    }
    if (check_repo_valid(folder, *remote)) continue;
    // For example, package "pkg" with a remote head starting "abcdef" gives the folder
    // "pkg-abcdef".
    std::string name = package + "-" + remote->substr(0, 6);
    fs::path other = root / name;
    log_info("hash mismatch, change path to " + other.string());
    // An existing folder with that name is reused without checking its HEAD.
    if (!fs::exists(other)) install_widget(git_url, other, std::nullopt, "main");
    // The prefix is kept, so "org/pkg" becomes "org/pkg-abcdef".
    task["package_name"] = prefix + name;
  }
}

}  // namespace wendral
