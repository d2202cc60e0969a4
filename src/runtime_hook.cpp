#include "runtime_hook.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "infra/files.h"
#include "infra/log.h"

extern char** environ;

namespace wendral {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string text) {
  const char* space = " \t\r\n\f\v";
  auto begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

// Copies a file with its modification time, replacing the target through a rename so an
// interrupted copy never leaves half a file under the real name.
void copy_file_with_times(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::path tmp = to;
  tmp += ".copying";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  fs::last_write_time(tmp, fs::last_write_time(from));
  fs::rename(tmp, to);
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::path target = to / entry.path().filename();
    if (entry.is_directory()) {
      copy_tree(entry.path(), target);
    } else {
      copy_file_with_times(entry.path(), target);
    }
  }
}

// Adds what `to` lacks, folder by folder; a file already there is never touched.
void add_missing(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::path target = to / entry.path().filename();
    if (entry.is_directory()) {
      add_missing(entry.path(), target);
    } else if (!fs::exists(fs::symlink_status(target))) {
      copy_file_with_times(entry.path(), target);
    }
  }
}

bool assets_out_of_date(const fs::path& data_dir, const std::string& current) {
  if (!fs::is_directory(data_dir / "assets")) {
    log_info("Assets directory missing. Will create it.");
    return true;
  }
  fs::path version_file = data_dir / "VERSION";
  if (!fs::exists(version_file)) {
    log_info("Version file missing. Will update assets.");
    return true;
  }
  auto stored = try_read_file(version_file);
  if (!stored) {
    log_info("Error reading version file: cannot read " + version_file.string() +
             ". Will update assets.");
    return true;
  }
  std::string stored_version = trimmed(*stored);
  if (stored_version != current) {
    log_info("Version changed from " + stored_version + " to " + current + ". Will update assets.");
    return true;
  }
  return false;
}

void set_env(const char* name, const fs::path& value) {
  ::setenv(name, value.c_str(), 1);
}

}  // namespace

fs::path user_data_dir() {
  fs::path dir;
  if (const char* chosen = std::getenv("WENDRAL_DATA_DIR"); chosen && *chosen) {
    dir = chosen;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    dir = fs::path(xdg) / "wendral";
  } else {
    const char* home = std::getenv("HOME");
    dir = fs::path(home && *home ? home : ".") / ".local" / "share" / "wendral";
  }
  fs::create_directories(dir);
  return fs::absolute(dir).lexically_normal();
}

std::string read_version(const fs::path& version_file) {
  auto text = try_read_file(version_file);
  return text ? trimmed(*text) : "unknown";
}

void copy_packaged_resources(const fs::path& resources, const fs::path& data_dir) {
  const std::string current = read_version(resources / "VERSION");

  if (fs::is_directory(resources / "assets")) {
    if (assets_out_of_date(data_dir, current)) {
      log_info("Updating assets directory...");
      fs::remove_all(data_dir / "assets");
      copy_tree(resources / "assets", data_dir / "assets");
    } else {
      log_info("Assets directory already up to date (version " + current + ")");
    }
  }

  if (fs::is_directory(resources / "custom_widgets")) {
    if (!fs::exists(data_dir / "custom_widgets")) {
      copy_tree(resources / "custom_widgets", data_dir / "custom_widgets");
    } else {
      add_missing(resources / "custom_widgets", data_dir / "custom_widgets");
    }
  }

  for (const char* name : {"model_info.json", "custom_widget_info.json"}) {
    if (fs::is_regular_file(resources / name) && !fs::exists(data_dir / name)) {
      copy_file_with_times(resources / name, data_dir / name);
    }
  }

  // Last: an interrupted asset copy leaves the old VERSION, so the next start repeats it.
  if (fs::is_regular_file(resources / "VERSION")) {
    copy_file_with_times(resources / "VERSION", data_dir / "VERSION");
  }
}

fs::path prepare_runtime(const fs::path& resources, std::string_view brannic_key) {
  fs::path data_dir = user_data_dir();
  copy_packaged_resources(resources, data_dir);

  set_env("WENDRAL_RUNTIME_DIR", data_dir);
  set_env("ASSETS_DIR", data_dir / "assets");
  set_env("CUSTOM_WIDGETS_DIR", data_dir / "custom_widgets");
  set_env("TAVRIX_PROJECT_ROOT", data_dir / "data");
  set_env("MODEL_DIR", data_dir / "models");
  set_env("MODELS_STATUS_PATH", data_dir / "models" / "model_status.json");

  fs::current_path(data_dir);
  log_info("Working directory set to: " + data_dir.string());

  if (!brannic_key.empty()) ::setenv("BRANNIC_KEY", std::string(brannic_key).c_str(), 1);
  return data_dir;
}

void open_browser(const std::string& url) {
  pid_t pid = 0;
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    log_warning("Could not open a browser (xdg-open: " + std::string(std::strerror(rc)) +
                "); open " + url + " yourself.");
    return;
  }
  // Reaped on a thread of its own: the opener may wait for the browser, the service must not.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace wendral
