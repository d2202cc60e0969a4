// Custom widget packages: git checkouts of widget packages, one folder each under the custom
// widget root (CUSTOM_WIDGETS_DIR, else "custom_widgets"). At start-up load_custom_widgets
// installs the registered packages that are missing (custom_widget_info.json) and loads every
// package folder, whose widgets register under the folder's name; a package that fails is shown
// in the catalogue as a load error. The installer is package_install.h, the local git facts
// package_git.h, the GitHub REST look-ups package_github.h (all included here).
// Threads: load_custom_widgets runs once, on the start-up thread, before requests are served.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/json.h"
#include "utils/widget_registry.h"
#include "widgets/custom_widgets/package_git.h"
#include "widgets/custom_widgets/package_github.h"
#include "widgets/custom_widgets/package_install.h"
#include "widgets/custom_widgets/python_widgets.h"

namespace wendral {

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
// that is not one folder name is refused with a log line), then loads every folder of the root
// not starting with "." or "__", in name order, each under its folder name as current package. A package that fails to load is skipped: the
// error and traceback go to the log, and the catalogue lists it in the group "Custom Widget
// Errors" as the widget "<package>:load_error", whose runs fail with the load error. A package
// that was not installed (its clone failed, or the bound ran out) is logged and listed there as
// "<package>:not_installed"; the next start tries it again.
void load_custom_widgets(Registry& registry = WIDGETS);

// The packages that failed in load_custom_widgets (not installed, or failed to load), in order.
std::vector<PackageLoadError> custom_widget_load_errors();

}  // namespace wendral
