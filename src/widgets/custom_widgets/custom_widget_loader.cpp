/*
 * Installs and loads custom widget packages at start-up. load_custom_widgets reads the package
 * registry file from the working directory and lets install_registered_packages clone missing
 * folders, all under one shared deadline. It then loads each folder, in sorted name order, through
 * load_package, which runs the folder as a Python module under its own current package. A package
 * that fails becomes a LoadErrorWidgetClass in the registry and a PackageLoadError in a
 * mutex-guarded list, which custom_widget_load_errors copies out. load_custom_widgets saves the
 * current package before the loop and restores it afterwards, because load_package changes it for
 * each folder.
 */
#include "widgets/custom_widgets/custom_widget_loader.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/wendral_exception.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/log.h"
#include "infra/python_runtime.h"
#include "infra/settings_registry.h"
#include "infra/text.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// A relative path, so fs::exists and read_json_file look for it in the process's working
// directory.
constexpr const char* kRegistryFile = "custom_widget_info.json";
constexpr const char* kRequirementsFile = "requirements.txt";
constexpr const char* kErrorCategoryUsage = "Custom Widget Errors";

// The bound of the whole install step at start, in seconds (a fraction allowed).
std::chrono::milliseconds install_bound() {
  const double seconds = setting_value(settings::kPackageInstallTimeout);
  // For example, a setting of 2.5 gives 2500 ms; any part below a millisecond is cut off by the
  // cast.
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// ---- Packages that failed to load ----

std::mutex load_errors_mutex;
// load_package and report_not_installed append to it in the order failures happen. It is never
// cleared, so a second load_custom_widgets call adds to the earlier entries.
std::vector<PackageLoadError> load_errors;

// The catalogue entry of a package that failed to load: listed under "Custom Widget Errors",
// and running it fails with the load error.
class LoadErrorWidget final : public BaseWidget {
 public:
  // info_ and error_ are stored as references to the members of the LoadErrorWidgetClass that
  // created this widget, so the widget must not outlive that class object.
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
    // For example, package "foo" with error "E" gets the NAME "foo failed to load: E" and the
    // CATEGORY "Custom Widget Errors/foo".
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
  // find gives npos when the text has no newline, and substr then keeps the whole text. A line
  // longer than 300 characters keeps its first 300, followed by "..." (303 characters in all).
  std::string line = text.substr(0, text.find('\n'));
  return line.size() > 300 ? line.substr(0, 300) + "..." : line;
}

void load_package(const std::string& package, const fs::path& root, Registry& registry) {
  std::error_code ec;
  // The requirements file is only reported in the log; nothing is installed from it here.
  if (fs::is_regular_file(root / package / kRequirementsFile, ec)) {
    log_info("Package " + package + " lists requirements in " + kRequirementsFile +
             "; the studio does not install them");
  }
  // Set before the module runs, so the widgets it registers are filed under this folder's name.
  set_current_package(package);
  log_info("Loading custom widget package " + package);
  PackageLoadError failure{package, "", ""};
  try {
    load_module(package, root.string(), package, registry);
    // A successful load returns here, so nothing is recorded for it.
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
  // The failure is registered as a catalogue entry so that the package appears as an error rather
  // than disappearing. It is then added to the shared list under the lock.
  registry.register_module(std::make_shared<LoadErrorWidgetClass>(failure));
  std::lock_guard lock(load_errors_mutex);
  load_errors.push_back(std::move(failure));
}

// Shows a package that start-up did not install in the catalogue, as load errors are shown.
void report_not_installed(const std::string& package, const std::string& reason,
                          Registry& registry) {
  // The reason becomes both the error line and the start of the traceback text.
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
  // One deadline covers every package: time spent cloning earlier packages shortens what later
  // ones get. It is also passed to install_widget, so a clone in progress stops when the deadline
  // passes.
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
    // An existing folder counts as installed, whatever it contains. An entry that is not an object
    // is skipped without a log line.
    if (fs::exists(root / package, ec) || !entry.is_object()) continue;
    // Checked before each clone. Once the deadline has passed, every remaining missing package is
    // reported as not installed instead of being tried.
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
    // A missing or non-string branch becomes "main". A non-string git URL becomes the empty
    // string, and a non-string commit means no checkout.
    Json branch = entry.value("branch", Json("main"));
    bool installed =
        install_widget(git.is_string() ? git.get<std::string>() : "", root / package,
                       commit.is_string() ? std::optional(commit.get<std::string>()) : std::nullopt,
                       branch.is_string() ? branch.get<std::string>() : "main", deadline);
    // A failed install that still left a folder behind is not reported here; that folder is loaded
    // below like any other.
    if (!installed && !fs::exists(root / package, ec)) {
      report_not_installed(package, "its git clone failed or was stopped; the log says why.",
                           registry);
      not_installed.push_back(package);
    }
  }
  if (not_installed.empty()) return;
  std::string names;
  // Joins the names with ", ", for example "a, b".
  for (const std::string& name : not_installed) names += (names.empty() ? "" : ", ") + name;
  log_warning("Custom widget packages not installed at start (tried again at the next start): " +
              names);
}

}  // namespace

// ---- Loading ----

void load_module(const std::string& folder_name, const std::string& root,
                 const std::string& module_name, Registry& registry) {
  std::string platform_root = root;
  // Forward slashes in root are turned into the platform separator before the module path is
  // built.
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
    // A registry file that cannot be read, or is not a JSON object, leaves the package map empty.
    // Nothing is then installed, but existing folders still load.
    if (!packages.is_object()) packages = Json::object();
  }
  // Checked before installing, so without a root folder the registered packages are not cloned
  // either.
  if (!fs::is_directory(root, ec)) {
    log_warning("no custom widget folder at " + root.string() + "; no custom widget is loaded");
    return;
  }

  install_registered_packages(packages, root, registry);
  std::vector<std::string> folders;
  // With the error_code overload, a root that cannot be read yields no entries instead of
  // throwing.
  for (const auto& item : fs::directory_iterator(root, ec)) {
    std::string name = item.path().filename().string();
    // Skips files, hidden folders, and folders such as __pycache__.
    if (!item.is_directory(ec) || name.starts_with(".") || name.starts_with("__")) continue;
    folders.push_back(std::move(name));
  }
  // Sorting makes the load order the folders' name order, whatever order the filesystem lists them
  // in.
  std::sort(folders.begin(), folders.end());
  if (folders.empty()) return;

  // Saved here and restored after the loop, because load_package sets the current package for each
  // folder.
  const std::string previous = current_package();
  for (const std::string& package : folders) load_package(package, root, registry);
  set_current_package(previous);
}

std::vector<PackageLoadError> custom_widget_load_errors() {
  std::lock_guard lock(load_errors_mutex);
  // Returns a copy, taken under the lock, so callers never see the list while it is being changed.
  return load_errors;
}

}  // namespace wendral
