#include "runtime_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "infra/config_env.h"
#include "infra/files.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/subprocess.h"
#include "infra/text.h"
#include "infra/utf8.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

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

// A version text as the log shows it: control characters and bytes that are not UTF-8 are
// written as \xNN, so a damaged file can neither garble the console nor forge a line.
std::string printable(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    auto cp = next_code_point(text, pos);
    if (cp && *cp >= 0x20 && *cp != 0x7F) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    for (size_t i = start; i < pos; ++i) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += hex;
    }
  }
  return out;
}

struct StoredVersion {
  std::string text;
  std::string error;  // why the file cannot be read; empty when it was read
};

// The stored VERSION file, or why it cannot be read (a folder, an I/O error, bytes that are not
// UTF-8), described without quoting the file's bytes.
StoredVersion read_stored_version(const fs::path& path) {
  auto failure = [&](int error) {
    return StoredVersion{.error = "[Errno " + std::to_string(error) + "] " + std::strerror(error) +
                                  ": '" + path.string() + "'"};
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return failure(EISDIR);
  }
  std::string text;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return failure(error);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (auto at = invalid_utf8_at(text)) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[*at]));
    return StoredVersion{.error = std::string("'utf-8' codec can't decode byte ") + byte +
                                  " in position " + std::to_string(*at)};
  }
  return StoredVersion{.text = std::move(text)};
}

bool assets_out_of_date(const fs::path& data_dir, const std::string& current) {
  std::error_code ec;
  if (!fs::is_directory(data_dir / "assets", ec)) {
    log_info("Assets directory missing. Will create it.");
    return true;
  }
  fs::path version_file = data_dir / "VERSION";
  if (!fs::exists(version_file, ec)) {
    log_info("Version file missing. Will update assets.");
    return true;
  }
  StoredVersion stored = read_stored_version(version_file);
  if (!stored.error.empty()) {
    log_info("Error reading version file: " + printable(stored.error) + ". Will update assets.");
    return true;
  }
  std::string stored_version(trim(stored.text));
  if (stored_version != current) {
    log_info("Version changed from " + printable(stored_version) + " to " + printable(current) +
             ". Will update assets.");
    return true;
  }
  return false;
}

}  // namespace

fs::path user_data_dir() {
  fs::path dir;
  auto config = config_snapshot();
  if (auto chosen = setting_if_set(settings::kDataDir)) {
    dir = *chosen;
  } else if (auto xdg = config->get("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    dir = fs::path(*xdg) / "wendral";
  } else {
    auto home = config->get("HOME");
    dir = fs::path(home && !home->empty() ? *home : ".") / ".local" / "share" / "wendral";
  }
  fs::create_directories(dir);
  return fs::absolute(dir).lexically_normal();
}

std::string read_version(const fs::path& version_file) {
  auto text = try_read_file(version_file);
  return text ? std::string(trim(*text)) : "unknown";
}

void copy_packaged_resources(const fs::path& resources, const fs::path& data_dir) {
  const std::string current = read_version(resources / "VERSION");

  if (fs::is_directory(resources / "assets")) {
    if (assets_out_of_date(data_dir, current)) {
      log_info("Updating assets directory...");
      fs::remove_all(data_dir / "assets");
      copy_tree(resources / "assets", data_dir / "assets");
    } else {
      log_info("Assets directory already up to date (version " + printable(current) + ")");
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
    // A folder in its place could not be read and cannot be renamed over: it goes.
    if (fs::is_directory(fs::symlink_status(data_dir / "VERSION"))) {
      fs::remove_all(data_dir / "VERSION");
    }
    copy_file_with_times(resources / "VERSION", data_dir / "VERSION");
  }
}

fs::path prepare_runtime(const fs::path& resources, std::string_view brannic_key) {
  fs::path data_dir = user_data_dir();
  copy_packaged_resources(resources, data_dir);

  set_config_values({
      {"WENDRAL_RUNTIME_DIR", data_dir.string()},
      {"ASSETS_DIR", (data_dir / "assets").string()},
      {settings::kCustomWidgetsDir.name(), (data_dir / "custom_widgets").string()},
      {settings::kProjectRoot.name(), (data_dir / "data").string()},
      {"MODEL_DIR", (data_dir / "models").string()},
      {"MODELS_STATUS_PATH", (data_dir / "models" / "model_status.json").string()},
  });

  fs::current_path(data_dir);
  log_info("Working directory set to: " + data_dir.string());

  if (!brannic_key.empty())
    set_config_values({{settings::kBrannicKey.name(), std::string(brannic_key)}});
  return data_dir;
}

std::optional<std::string> settle_temp_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr || *tmpdir == '\0') return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(tmpdir, ec)) return std::nullopt;
  std::string refused = tmpdir;
  ::setenv("TMPDIR", "/tmp", 1);
  return refused;
}

void open_browser(const std::string& url) {
  const Spawned child =
      spawn_process({.argv = {"xdg-open", url}, .environment = child_environment()});
  if (!child.started()) {
    log_warning("Could not open a browser (xdg-open: " + std::string(std::strerror(child.error)) +
                "); open " + url + " yourself.");
    return;
  }
  const pid_t pid = child.pid;
  // Reaped on a thread of its own: the opener may wait for the browser, the service must not.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace wendral
