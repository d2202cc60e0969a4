// Installing custom widget packages: a clone at a branch and commit into a folder of the custom
// widget root, with the checkout's requirements checked against the embedded interpreter's
// packages (the studio installs none). Any thread, but two installs into one folder must not
// overlap.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "infra/json.h"

namespace wendral {

// The custom widget root: CUSTOM_WIDGETS_DIR, or "custom_widgets" under the working directory.
std::filesystem::path custom_widgets_root();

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

}  // namespace wendral
