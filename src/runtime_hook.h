// The desktop launcher: everything that happens before the service loads. It finds or creates
// the user's data directory, copies the packaged resources into it by their rules, exports the
// environment the rest of the studio reads and makes the data directory the working directory.
// Runs once, on the start thread, before any other thread exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendral {

// WENDRAL_DATA_DIR when set; otherwise XDG_DATA_HOME/wendral, or ~/.local/share/wendral when
// XDG_DATA_HOME is unset or empty. Created with its parents. Absolute.
std::filesystem::path user_data_dir();

// The trimmed text of a VERSION file, or "unknown" when it is missing.
std::string read_version(const std::filesystem::path& version_file);

// Copies assets (replaced whole when out of date), custom_widgets (missing files only),
// model_info.json and custom_widget_info.json (when missing) and VERSION (always, last) from
// `resources` into `data_dir`, logging why the assets were or were not refreshed.
// Throws std::filesystem::filesystem_error when a copy fails.
void copy_packaged_resources(const std::filesystem::path& resources,
                             const std::filesystem::path& data_dir);

// Launcher steps 2-6: the data directory, resources, environment, working directory and the
// build's platform upload key (exported when the build has one). Returns the data directory.
std::filesystem::path prepare_runtime(const std::filesystem::path& resources,
                                      std::string_view brannic_key);

// A TMPDIR that names no existing folder would stop every temporary file (and the start) with
// "temp_directory_path: No such file or directory": it is replaced by /tmp in the process
// environment. Gives the refused value, for a warning once logging runs. Call before any other
// thread starts and before the configuration copies the environment.
std::optional<std::string> settle_temp_directory();

// Opens the default browser at `url` with xdg-open (no shell). A missing opener or browser is
// logged and otherwise ignored.
void open_browser(const std::string& url);

}  // namespace wendral
