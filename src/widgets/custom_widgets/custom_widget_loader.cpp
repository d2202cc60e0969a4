#include "widgets/custom_widgets/custom_widget_loader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/wendral_exception.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/http_client.h"
#include "infra/log.h"
#include "infra/python_runtime.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "infra/url.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistryFile = "custom_widget_info.json";
constexpr const char* kRequirementsFile = "requirements.txt";
constexpr const char* kErrorCategoryUsage = "Custom Widget Errors";

std::string command_text(const std::vector<std::string>& args) {
  std::string text = "git";
  for (const auto& arg : args) text += " " + arg;
  return text;
}

// "Command 'git clone ...' returned non-zero exit status 128: fatal: ..."
std::string failure_text(const std::vector<std::string>& args, const GitResult& result) {
  std::string text = "Command '" + command_text(args) + "' ";
  if (result.timed_out)
    text += "did not finish in time";
  else if (result.status < 0)
    text += "could not run";
  else
    text += "returned non-zero exit status " + std::to_string(result.status);
  std::string error(trim(result.error));
  return error.empty() ? text : text + ": " + error;
}

// A git call that did not finish by its deadline.
struct GitTimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs git and throws the failure's text when it does not exit with 0.
std::string git_or_throw(const std::vector<std::string>& args, const fs::path& folder = {},
                         std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
  GitResult result = run_git_command(args, folder, deadline);
  if (result.timed_out) throw GitTimedOut(failure_text(args, result));
  if (result.status != 0) throw std::runtime_error(failure_text(args, result));
  return result.output;
}

// The bound of the whole install step at start, in seconds (a fraction allowed).
std::chrono::milliseconds install_bound() {
  const double seconds = setting_value(settings::kPackageInstallTimeout);
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

std::string github_api() {
  std::string host = setting_value(settings::kGithubApi);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

HttpOptions github_options() {
  HttpOptions options;
  options.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "wendral"}};
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(30);
  return options;
}

Json github_get_json(const std::string& url, const std::string& path) {
  auto [owner, repo] = parse_github_url(url);
  HttpResponse response =
      http_get(github_api() + "/repos/" + owner + "/" + repo + path, github_options());
  if (!response.ok()) {
    throw std::runtime_error("GitHub answered " + std::to_string(response.status) + " for " +
                             owner + "/" + repo + path);
  }
  return response.json();
}

std::vector<std::string> read_requirement_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::string requirement(trim(line));
    if (!requirement.empty()) lines.push_back(std::move(requirement));
  }
  return lines;
}

// ---- Packages that failed to load ----

std::mutex load_errors_mutex;
std::vector<PackageLoadError> load_errors;

// The catalogue entry of a package that failed to load: listed under "Custom Widget Errors",
// and running it fails with the load error.
class LoadErrorWidget final : public BaseWidget {
 public:
  LoadErrorWidget(const WidgetInfo& info, const PackageLoadError& error)
      : info_(info), error_(error) {}
  const WidgetInfo& info() const override { return info_; }
  Json execute(Environ&, const Json&) override {
    throw WendralException(
        error_codes::kWidgetExecution, error_heads::kWidgetExecution,
        "custom widget package " + error_.package + " failed to load at start-up: " + error_.error,
        error_.traceback);
  }

 private:
  const WidgetInfo& info_;
  const PackageLoadError& error_;
};

class LoadErrorWidgetClass final : public WidgetClass {
 public:
  // `what` names the failure in the class name ("load_error", "not_installed") and `title` says
  // it in the catalogue ("failed to load", "was not installed").
  LoadErrorWidgetClass(PackageLoadError error, const std::string& what = "load_error",
                       const std::string& title = "failed to load")
      : name_(error.package + ":" + what), error_(std::move(error)) {
    info_.NAME = error_.package + " " + title + ": " + error_.error;
    info_.CATEGORY = std::string(kErrorCategoryUsage) + "/" + error_.package;
    info_.dynamic_schema = true;
  }
  const std::string& class_name() const override { return name_; }
  const WidgetInfo& info() const override { return info_; }
  std::unique_ptr<BaseWidget> create() const override {
    return std::make_unique<LoadErrorWidget>(info_, error_);
  }

 private:
  std::string name_;
  PackageLoadError error_;
  WidgetInfo info_;
};

// The first line of Python's own error text: "ModuleNotFoundError: No module named 'x'".
std::string one_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.size() > 300 ? line.substr(0, 300) + "..." : line;
}

void load_package(const std::string& package, const fs::path& root, Registry& registry) {
  std::error_code ec;
  if (fs::is_regular_file(root / package / kRequirementsFile, ec)) {
    log_info("Package " + package + " lists requirements in " + kRequirementsFile +
             "; the studio does not install them");
  }
  set_current_package(package);
  log_info("Loading custom widget package " + package);
  PackageLoadError failure{package, "", ""};
  try {
    load_module(package, root.string(), package, registry);
    return;
  } catch (const PythonError& e) {
    failure.error = one_line(e.what());
    failure.traceback = e.traceback();
  } catch (const std::exception& e) {
    failure.error = one_line(e.what());
    failure.traceback = e.what();
  }
  log_error("Custom widget package " + package +
            " failed to load and is skipped: " + failure.error + "\n" + failure.traceback);
  registry.register_module(std::make_shared<LoadErrorWidgetClass>(failure));
  std::lock_guard lock(load_errors_mutex);
  load_errors.push_back(std::move(failure));
}

// Shows a package that start-up did not install in the catalogue, as load errors are shown.
void report_not_installed(const std::string& package, const std::string& reason,
                          Registry& registry) {
  PackageLoadError failure{package, reason, reason + " It is tried again at the next start."};
  registry.register_module(
      std::make_shared<LoadErrorWidgetClass>(failure, "not_installed", "was not installed"));
  std::lock_guard lock(load_errors_mutex);
  load_errors.push_back(std::move(failure));
}

// Installs the registered packages whose folders are missing, within the install bound: once it
// has passed, the packages left are not tried, and the studio goes on to listen without them.
void install_registered_packages(const Json& packages, const fs::path& root, Registry& registry) {
  const auto bound = install_bound();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> not_installed;
  std::error_code ec;
  for (const auto& [package, entry] : packages.items()) {
    // A package is one folder below the root: "../x", "/x" or "a/b" would clone elsewhere.
    if (!is_path_component(package)) {
      log_error(std::string(kRegistryFile) + ": the package name " + excerpt(dumps(package)) +
                " is not a single folder name; the entry is refused");
      continue;
    }
    if (fs::exists(root / package, ec) || !entry.is_object()) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::ostringstream seconds;
      seconds << std::chrono::duration<double>(bound).count();
      report_not_installed(package,
                           "the install step at start ran out of its " + seconds.str() +
                               " s (setting " + settings::kPackageInstallTimeout.name() +
                               ") before this package.",
                           registry);
      not_installed.push_back(package);
      continue;
    }
    Json git = entry.value("git", Json());
    Json commit = entry.value("commit", Json());
    Json branch = entry.value("branch", Json("main"));
    bool installed =
        install_widget(git.is_string() ? git.get<std::string>() : "", root / package,
                       commit.is_string() ? std::optional(commit.get<std::string>()) : std::nullopt,
                       branch.is_string() ? branch.get<std::string>() : "main", deadline);
    if (!installed && !fs::exists(root / package, ec)) {
      report_not_installed(package, "its git clone failed or was stopped; the log says why.",
                           registry);
      not_installed.push_back(package);
    }
  }
  if (not_installed.empty()) return;
  std::string names;
  for (const std::string& name : not_installed) names += (names.empty() ? "" : ", ") + name;
  log_warning("Custom widget packages not installed at start (tried again at the next start): " +
              names);
}

}  // namespace

fs::path custom_widgets_root() {
  return setting_value(settings::kCustomWidgetsDir);
}

// ---- git ----

std::string get_latest_commit_hash(const fs::path& folder) {
  return std::string(trim(git_or_throw({"rev-parse", "HEAD"}, folder)));
}

bool check_repo_valid(const fs::path& folder, const std::string& remote_hash) {
  return get_latest_commit_hash(folder) == remote_hash;
}

GitInfo get_git_info(const fs::path& folder) {
  GitInfo info;
  try {
    info.remote_url = trim(git_or_throw({"config", "--get", "remote.origin.url"}, folder));
  } catch (const std::exception& e) {
    info.remote_url = std::string("Failed to get remote URL: ") + e.what();
  }
  try {
    info.branch = trim(git_or_throw({"rev-parse", "--abbrev-ref", "HEAD"}, folder));
  } catch (const std::exception&) {
    info.branch = "main";
  }
  try {
    info.commit = get_latest_commit_hash(folder);
  } catch (const std::exception&) {
    info.commit = std::nullopt;
  }
  return info;
}

// ---- GitHub ----

std::pair<std::string, std::string> parse_github_url(const std::string& url) {
  // "owner/repo" alone, or a URL whose path starts with them.
  std::optional<Url> parsed = parse_url(url);
  std::string_view path = parsed ? std::string_view(parsed->path) : std::string_view(url);
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (segments.size() < 2) {
    throw WendralException(error_codes::kValueError1111, error_heads::kValueError,
                           "Invalid GitHub URL");
  }
  std::string repo = segments[1];
  for (size_t at; (at = repo.find(".git")) != std::string::npos;) repo.erase(at, 4);
  return {segments[0], repo};
}

Json get_github_repo_tags(const std::string& url) {
  Json tags = Json::object();
  for (const Json& tag : github_get_json(url, "/tags")) {
    if (!tag.is_object() || !tag.contains("name")) continue;
    Json sha = tag.value("commit", Json::object()).value("sha", Json());
    tags[tag["name"].get<std::string>()] = sha;
  }
  return tags;
}

Json get_github_repo_commits(const std::string& url) {
  Json commits = Json::object();
  for (const Json& entry : github_get_json(url, "/commits")) {
    if (!entry.is_object() || !entry.contains("sha")) continue;
    Json commit = entry.value("commit", Json::object());
    Json author = commit.value("author", Json::object());
    commits[entry["sha"].get<std::string>()] = {{"author", author.value("name", Json())},
                                                {"date", author.value("date", Json())},
                                                {"message", commit.value("message", Json())}};
  }
  return commits;
}

std::optional<std::string> get_github_repo_hash(const std::string& url, const std::string& branch,
                                                const std::string& commit) {
  if (commit != "latest") return commit;
  auto [owner, repo] = parse_github_url(url);
  HttpResponse response =
      http_get(github_api() + "/repos/" + owner + "/" + repo + "/git/refs/heads/" + branch,
               github_options());
  if (response.status == 200) {
    auto body = try_parse_json(response.body);
    if (body && body->is_object()) {
      Json sha = body->value("object", Json::object()).value("sha", Json());
      if (sha.is_string()) return sha.get<std::string>();
    }
  }
  log_error("Failed to get repository data: " + std::to_string(response.status));
  return std::nullopt;
}

// ---- Installing ----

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
      if (commit->empty() || commit->front() == '-')
        throw std::runtime_error("invalid commit '" + excerpt(*commit) + "'");
      log_info("Checking out commit " + *commit);
      git_or_throw({"-c", "advice.detachedHead=false", "checkout", "--detach", *commit}, folder,
                   deadline);
      log_info("Checked out to commit " + *commit);
    }
    fs::path requirements = folder / kRequirementsFile;
    if (!fs::is_regular_file(requirements)) {
      log_info("No requirements.txt found. Skipping dependency installation.");
      return true;
    }
    log_info("Found requirements.txt. Checking for dependency conflicts...");
    auto [conflicting, fine] = check_conflicts(read_requirement_lines(requirements));
    if (!conflicting.empty()) {
      log_warning("Conflicts detected with the following requirements:");
      for (const std::string& line : conflicting) log_warning(line);
    }
    // The studio runs like a packaged build: it never installs packages into its interpreter.
    log_info("No non-conflicting dependencies to install.");
    return true;
  } catch (const GitTimedOut& e) {
    log_error(std::string("An error occurred during git or pip operations: ") + e.what());
    // A clone cut short leaves a folder that would load as a broken package and keep the next
    // start from trying again.
    std::error_code ec;
    fs::remove_all(folder, ec);
    return false;
  } catch (const std::exception& e) {
    log_error(std::string("An error occurred during git or pip operations: ") + e.what());
    return false;
  }
}

void install_missing_widgets(Json& workflow, const Json& packages) {
  if (!workflow.is_object() || !workflow.contains("blocks") || !workflow["blocks"].is_array())
    return;
  const fs::path root = custom_widgets_root();
  for (Json& task : workflow["blocks"]) {
    if (!task.is_object() || task.value("type", Json()) != "task" ||
        task.value("mode", Json()) != "widget")
      continue;
    Json package_name = task.value("package_name", Json());
    if (!package_name.is_string() || package_name.get_ref<const std::string&>().empty()) continue;
    const std::string full = package_name.get<std::string>();
    // "<prefix>/<package>" as the registry reads it; a bare name is the package itself.
    size_t slash = full.find('/');
    std::string prefix = slash == std::string::npos ? "" : full.substr(0, slash + 1);
    std::string package = full.substr(prefix.size());
    package = package.substr(0, package.find('/'));
    if (!is_path_component(package))
      throw std::runtime_error("package_name " + excerpt(full) +
                               " does not name a package: a package is one folder name");

    auto entry = packages.is_object() ? packages.find(package) : packages.end();
    if (!packages.is_object() || entry == packages.end() || !entry->is_object()) {
      throw WendralException(
          error_codes::kPackageNotRegistered, error_heads::kPackageNotRegistered,
          package + " should be either registered to custom_widget_info.json or to the dependency");
    }
    Json git = entry->value("git", entry->value("repo", Json("")));
    const std::string git_url = git.is_string() ? git.get<std::string>() : "";
    fs::path folder = root / package;
    if (!fs::exists(folder)) {
      install_widget(git_url, folder, std::nullopt, "main");
      continue;
    }
    std::optional<std::string> remote = get_github_repo_hash(git_url, "main", "latest");
    if (!remote) {
      throw std::runtime_error("cannot tell whether " + package +
                               " is up to date: GitHub gave no head for its branch main");
    }
    if (check_repo_valid(folder, *remote)) continue;
    std::string name = package + "-" + remote->substr(0, 6);
    fs::path other = root / name;
    log_info("hash mismatch, change path to " + other.string());
    if (!fs::exists(other)) install_widget(git_url, other, std::nullopt, "main");
    task["package_name"] = prefix + name;
  }
}

// ---- Loading ----

void load_module(const std::string& folder_name, const std::string& root,
                 const std::string& module_name, Registry& registry) {
  std::string platform_root = root;
  std::replace(platform_root.begin(), platform_root.end(), '/',
               static_cast<char>(fs::path::preferred_separator));
  load_python_module(fs::path(platform_root) / folder_name, module_name, registry);
}

void load_custom_widgets(Registry& registry) {
  const fs::path root = custom_widgets_root();
  Json packages = Json::object();
  std::error_code ec;
  if (fs::exists(kRegistryFile, ec)) {
    try {
      packages = read_json_file(kRegistryFile);
    } catch (const std::exception& e) {
      log_error(std::string("cannot read ") + kRegistryFile +
                ", no package is installed: " + e.what());
    }
    if (!packages.is_object()) packages = Json::object();
  }
  if (!fs::is_directory(root, ec)) {
    log_warning("no custom widget folder at " + root.string() + "; no custom widget is loaded");
    return;
  }

  install_registered_packages(packages, root, registry);
  std::vector<std::string> folders;
  for (const auto& item : fs::directory_iterator(root, ec)) {
    std::string name = item.path().filename().string();
    if (!item.is_directory(ec) || name.starts_with(".") || name.starts_with("__")) continue;
    folders.push_back(std::move(name));
  }
  std::sort(folders.begin(), folders.end());
  if (folders.empty()) return;

  const std::string previous = current_package();
  for (const std::string& package : folders) load_package(package, root, registry);
  set_current_package(previous);
}

std::vector<PackageLoadError> custom_widget_load_errors() {
  std::lock_guard lock(load_errors_mutex);
  return load_errors;
}

}  // namespace wendral
