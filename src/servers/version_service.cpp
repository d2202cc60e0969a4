/*
 * Answers the editor's version, update and restart endpoints, and decides whether a configured hub
 * offers a newer release. repo_status reads the stored update channel, lists the release
 * repository's files, takes their top-level folders as version names and picks the newest for the
 * channel. When that name differs from the current version, it fetches the change log. It records
 * the latest tag and the check time in small JSON files under PROJECT_ROOT. Restart answers first,
 * then ends the process with code 42 from a detached thread a second later.
 */
#include "servers/version_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "infra/encoding.h"
#include "infra/files.h"
#include "infra/http_client.h"
#include "infra/local_time.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/utf8.h"
#include "servers/http/request_record.h"
#include "servers/project_tree.h"
#include "utils/local_files.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// State files, each a one-member JSON object, placed directly under PROJECT_ROOT by state_file.
constexpr const char* kLastCheckFile = "last_check_time.json";
constexpr const char* kLatestTagFile = "latest_tag.json";
constexpr const char* kUpdateChannelFile = "update_channel.json";
constexpr const char* kAutoUpdateFile = "auto_update_settings.json";
constexpr int kRestartExitCode = 42;

// ---- Request records ----

// The editor's choices, stored as sent (any value). A request that does not carry its member,
// whatever else it sends, fails the endpoint with 500.
http::RouteOptions choice_record(const char* name, const char* member) {
  return http::with_record(
      http::request_record(name, {http::member(member)}),
      {.missing_member_is_server_error = true, .non_object_body_lacks_members = true});
}

void handle_check_repo_status(const http::Request& req, http::Response& res);
void handle_current_version(const http::Request& req, http::Response& res);
void handle_update(const http::Request& req, http::Response& res);
void handle_restart(const http::Request& req, http::Response& res);
void handle_last_check_time(const http::Request& req, http::Response& res);
void handle_get_auto_update(const http::Request& req, http::Response& res);
void handle_set_auto_update(const http::Request& req, http::Response& res);
void handle_get_update_channel(const http::Request& req, http::Response& res);
void handle_set_update_channel(const http::Request& req, http::Response& res);
void handle_healthz(const http::Request& req, http::Response& res);

}  // namespace

// ---- Routes ----

void register_versions(http::Router& router) {
  // GET and POST on /api/auto_update and /api/update_channel share a path and are told apart by
  // method; only the posts carry a record.
  router.get("/api/check_repo_status", handle_check_repo_status)
      .get("/api/current_version", handle_current_version)
      .get("/api/update", handle_update)
      .get("/api/restart", handle_restart)
      .get("/api/last_check_time", handle_last_check_time)
      .get("/api/auto_update", handle_get_auto_update)
      .post("/api/auto_update", handle_set_auto_update,
            choice_record("AutoUpdateRequest", "auto_update"))
      .get("/api/update_channel", handle_get_update_channel)
      .post("/api/update_channel", handle_set_update_channel,
            choice_record("UpdateChannelRequest", "update_channel"))
      .get("/healthz", handle_healthz, {.immediate = true});
}

namespace {

fs::path state_file(const char* name) {
  return fs::path(PROJECT_ROOT) / name;
}

// Accepts one optional leading '+', then requires from_chars to consume the whole rest: "+7" gives
// 7, while "7a", "" and " 7" throw invalid_argument.
long long parse_integer(std::string_view text) {
  long long value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (text.empty() || ec != std::errc() || ptr != end)
    throw std::invalid_argument("not an integer: '" + std::string(text) + "'");
  return value;
}

// Always returns at least one part, and empty parts are kept: "1..2" split on '.' gives "1", ""
// and "2", and "" gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Formats a key like a tuple, e.g. {1,2,3,0} as "(1, 2, 3, 0)"; used only in the log.
std::string key_text(const VersionKey& key) {
  return "(" + std::to_string(key[0]) + ", " + std::to_string(key[1]) + ", " +
         std::to_string(key[2]) + ", " + std::to_string(key[3]) + ")";
}

// Local time in ISO 8601 form with microseconds, as the editor shows the last check.
std::string iso_local_now() {
  auto now = std::chrono::system_clock::now();
  // The fraction is the remainder of the microsecond count since the epoch, so a count ending in
  // 123456 gives ".123456".
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
  return local_time_text(std::chrono::system_clock::to_time_t(now), "%Y-%m-%dT%H:%M:%S") + frac;
}

// A repository path is used below a local folder: it must stay inside it.
bool is_safe_repo_path(const std::string& path) {
  // Refused: an empty or absolute path, any backslash or NUL, and any empty, "." or ".." segment.
  // So "a//b", "a/" and "../x" fail, while "v1/notes.md" passes.
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
      path.find('\0') != std::string::npos)
    return false;
  for (std::string_view part : split(path, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// A hub path with each segment percent-encoded and its slashes kept.
std::string encode_path(const std::string& path) {
  return percent_encode(path, "/");
}

HttpOptions hub_options() {
  // Ten seconds to connect, two minutes per request and up to two retries, for every hub call in
  // this file.
  HttpOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(120);
  options.max_retries = 2;
  return options;
}

// The content of a one-member state file, or `fallback` when the file does not exist.
Json read_state_file(const char* name, const Json& fallback) {
  fs::path path = state_file(name);
  std::error_code ec;
  // A failure of exists counts as absent; a file that exists but does not parse is left to
  // read_json_file to report.
  if (!fs::exists(path, ec)) return fallback;
  return read_json_file(path);
}

void copy_times(const fs::path& from, const fs::path& to) {
  struct stat st {};
  // Copies the access and modification times, then the permission bits. A failed stat or utimensat
  // throws; the result of chmod is not checked.
  if (::stat(from.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + from.string());
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the times of " + to.string());
  ::chmod(to.c_str(), st.st_mode & 07777);
}

fs::path install_root() {
  // A configured install root wins. Otherwise it is the folder two levels above the executable's
  // folder: /opt/w/app/bin/wendral gives /opt/w.
  std::string configured = setting_value(settings::kInstallRoot);
  if (!configured.empty()) return configured;
  fs::path program = fs::read_symlink("/proc/self/exe");
  return program.parent_path().parent_path().parent_path();
}

}  // namespace

// Strips leading 'v's, takes up to three dot-separated numbers before the first '-', and puts the
// number after "beta." in the fourth place. "v1.2-beta.3" gives (1, 2, 0, 3), and "2.0" gives (2,
// 0, 0, 0). Any parse failure, such as four numbers or an empty name, is logged and gives all
// zeros.
VersionKey parse_version(std::string_view version) {
  try {
    std::string_view text = version;
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    auto pieces = split(text, '-');
    auto numbers = split(pieces[0], '.');
    if (numbers.size() > 3) throw std::invalid_argument("more than three numbers");
    VersionKey key{0, 0, 0, 0};
    for (size_t i = 0; i < numbers.size(); ++i) key[i] = parse_integer(numbers[i]);
    if (pieces.size() > 1 && pieces[1].find("beta.") != std::string_view::npos) {
      auto dotted = split(pieces[1], '.');
      key[3] = parse_integer(dotted[1]);
    }
    return key;
  } catch (const std::exception& e) {
    log_error(std::string("Error parsing version: ") + e.what());
    return {0, 0, 0, 0};
  }
}

// Drops the first character unchecked and parses each dot-separated part. "v1.10.2" gives [1, 10,
// 2], which compares above [1, 9, 9] element by element. A bad part throws invalid_argument, which
// is not caught here.
std::vector<long long> stable_version_key(std::string_view name) {
  if (name.empty()) throw std::invalid_argument("empty version name");
  std::vector<long long> key;
  for (std::string_view part : split(name.substr(1), '.')) key.push_back(parse_integer(part));
  return key;
}

// Keeps the first segment of each path that has a slash, once each, in first-seen order: ["v1/a",
// "v1/b", "v2/c", "README.md"] gives ["v1", "v2"].
std::vector<std::string> version_folders(const std::vector<std::string>& repository_files) {
  std::vector<std::string> versions;
  for (const std::string& path : repository_files) {
    size_t slash = path.find('/');
    if (slash == std::string::npos || slash == 0) continue;  // a file at the top is no version
    std::string folder = path.substr(0, slash);
    if (folder == ".git" || folder == ".gitattributes") continue;
    if (std::find(versions.begin(), versions.end(), folder) == versions.end())
      versions.push_back(folder);
  }
  return versions;
}

std::optional<std::string> newest_version(const std::vector<std::string>& versions,
                                          const Json& channel) {
  std::optional<std::string> stable, preview;
  std::vector<long long> stable_key;
  VersionKey preview_key{};
  // Names containing "beta" are previews ranked by parse_version; the rest are stables ranked by
  // stable_version_key, which throws for a malformed stable name and so fails the whole check. On
  // a tie, the first name seen is kept.
  for (const std::string& v : versions) {
    if (v.find("beta") != std::string::npos) {
      VersionKey key = parse_version(v);
      if (!preview || key > preview_key) preview = v, preview_key = key;
    } else {
      auto key = stable_version_key(v);
      if (!stable || key > stable_key) stable = v, stable_key = key;
    }
  }
  // Only the exact string "stable" restricts the choice; any other channel value, null included,
  // lets a preview win.
  if (channel == "stable") return stable;
  if (stable && preview) {
    VersionKey stable_parsed = parse_version(*stable);
    log_info("newest stable " + *stable + " " + key_text(stable_parsed) + ", newest preview " +
             *preview + " " + key_text(preview_key));
    // Stable and preview meet only through parse_version: stable "v1.2.0" (1, 2, 0, 0) against
    // preview "v1.3.0-beta.2" (1, 3, 0, 2) returns the preview.
    return preview_key > stable_parsed ? preview : stable;
  }
  // With only one kind present, that one is returned; with no versions at all, the result is
  // nullopt.
  return stable ? stable : preview;
}

std::string hub_url() {
  // No built-in host: nothing is contacted until the user names a hub.
  std::string url = setting_value(settings::kHubUrl);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string release_repo_id() {
  return setting_value(settings::kReleaseRepo);
}

std::vector<std::string> list_repo_files(const std::string& repo_id) {
  if (hub_url().empty()) throw std::runtime_error(kNoHubMessage);
  // Asks the hub's /api/models/<repo> listing and keeps the string "rfilename" of each "siblings"
  // entry. Transport failures, non-OK statuses and an unreadable body all become runtime_error.
  std::string url = hub_url() + "/api/models/" + encode_path(repo_id);
  HttpResponse response;
  try {
    response = http_get(url, hub_options());
  } catch (const HttpTransportError& e) {
    throw std::runtime_error(std::string("cannot list the release repository: ") + e.what());
  }
  if (!response.ok())
    throw std::runtime_error("cannot list the release repository " + repo_id + ": status " +
                             std::to_string(response.status));
  auto listing = try_parse_json(response.body);
  if (!listing || !listing->is_object() || !(*listing)["siblings"].is_array())
    throw std::runtime_error("the release repository's listing is not readable");
  std::vector<std::string> files;
  for (const Json& sibling : (*listing)["siblings"]) {
    if (sibling.is_object() && sibling.contains("rfilename") && sibling["rfilename"].is_string())
      files.push_back(sibling["rfilename"].get<std::string>());
  }
  return files;
}

std::optional<fs::path> download_specific_file(const std::string& repo_id, const std::string& path,
                                               const fs::path& folder) {
  try {
    if (hub_url().empty()) throw std::runtime_error(kNoHubMessage);
    // The path is checked before it is joined to the folder, so it cannot land outside it. A
    // non-OK answer removes whatever was written to the target. Every failure is logged and gives
    // nullopt rather than throwing.
    if (!is_safe_repo_path(path)) throw std::runtime_error("the path leaves the download folder");
    fs::path target = folder / path;
    std::string url = hub_url() + "/" + encode_path(repo_id) + "/resolve/main/" + encode_path(path);
    HttpResponse response = http_download(url, target, hub_options());
    if (!response.ok()) {
      std::error_code ec;
      fs::remove(target, ec);
      throw std::runtime_error("status " + std::to_string(response.status));
    }
    return target;
  } catch (const std::exception& e) {
    log_error("Error downloading file " + path + ": " + e.what());
    return std::nullopt;
  }
}

std::optional<FileContent> get_file_content(const std::string& repo_id, const std::string& path) {
  try {
    // Downloads into the relative folder "temp" under the working directory. Valid UTF-8 comes
    // back as text, anything else as FileBytes.
    auto local = download_specific_file(repo_id, path, "temp");
    if (!local) throw std::runtime_error("download failed");
    std::string bytes = read_file(*local);
    if (is_valid_utf8(bytes)) return FileContent(std::move(bytes));
    return FileContent(FileBytes{std::move(bytes)});
  } catch (const std::exception& e) {
    log_error("Error getting file content for " + path + ": " + e.what());
    return std::nullopt;
  }
}

Json repo_status() {
  // Taken before the hub is contacted, so the recorded time is when the check began.
  std::string check_time = iso_local_now();
  std::string current = get_current_version();
  // Without a hub there is nothing to ask and nothing is written: no check took place.
  if (hub_url().empty())
    return Json{
        {"has_new_stable", false}, {"current_version", current}, {"configured", false},
        {"message", kNoHubMessage}};
  Json channel = "stable";
  // A missing file, or one without "update_channel", leaves "stable"; a stored channel may be any
  // JSON value.
  Json stored = read_state_file(kUpdateChannelFile, Json::object());
  if (stored.is_object() && stored.contains("update_channel")) channel = stored["update_channel"];

  std::string repo = release_repo_id();
  // A listing failure throws out of repo_status before either state file is written.
  std::vector<std::string> files = list_repo_files(repo);
  std::optional<std::string> newest = newest_version(version_folders(files), channel);

  Json answer = Json::object();
  // With no release at all there is nothing newer to offer.
  answer["has_new_stable"] = newest.has_value() && *newest != current;
  answer["current_version"] = current;
  if (answer["has_new_stable"]) {
    std::optional<std::string> changelog_path;
    // The change log is the first file under "<newest>/" whose path contains "changelog.md"; for
    // "v2", "v2/docs/changelog.md" matches.
    for (const std::string& f : files)
      if (f.starts_with(*newest + "/") && f.find("changelog.md") != std::string::npos) {
        changelog_path = f;
        break;
      }
    answer["latest_tag_name"] = *newest;
    if (changelog_path) {
      auto content = get_file_content(repo, *changelog_path);
      // A failed download gives a null changelog. A change log that is not UTF-8 throws, which
      // fails the check before either state file is written.
      if (content && std::holds_alternative<FileBytes>(*content))
        throw std::runtime_error("the change log of " + *newest + " is not UTF-8 text");
      answer["changelog"] = content ? Json(std::get<std::string>(*content)) : Json(nullptr);
      // The date shown is today's local date, that is, the day of the check.
      answer["target_release_date"] = local_time_text(std::time(nullptr), "%Y-%m-%d");
    } else {
      answer["changelog"] = "Failed to get changelog";
      answer["target_release_date"] = "Unknown";
    }
    // Written only when something new is offered, so the file keeps the last tag that was offered.
    write_json_file(state_file(kLatestTagFile), Json{{"latest_tag_name", *newest}});
  }
  // Written on every check that reached the hub and got through, whether or not an update was
  // found.
  write_json_file(state_file(kLastCheckFile), Json{{"last_check_time", check_time}});
  return answer;
}

void refresh_start_script() {
  try {
    // Replaces the installation's start.sh with the platform's reference copy when the two differ,
    // after saving the old one as start.sh.bak with its times and mode. If either file is missing,
    // or they already match, nothing changes. Errors are logged, never raised, so a restart goes
    // ahead either way.
    fs::path root = install_root();
#if defined(__APPLE__)
    fs::path reference = root / "Wendral/.ci/MacOS_base_files/start.sh";
#else
    fs::path reference = root / "Wendral/.ci/linux_base_files/start.sh";
#endif
    fs::path script = root / "start.sh";
    if (!fs::is_regular_file(script) || !fs::is_regular_file(reference)) return;
    if (read_file(script) == read_file(reference)) return;
    fs::path backup = script.string() + ".bak";
    // overwrite_existing lets a newer backup replace an older start.sh.bak.
    fs::copy_file(script, backup, fs::copy_options::overwrite_existing);
    copy_times(script, backup);
    fs::copy_file(reference, script, fs::copy_options::overwrite_existing);
    // The script takes the reference's permission bits, so it is as executable as the reference.
    fs::permissions(script, fs::status(reference).permissions());
    log_info("Startup file updated and old file backed up to " + backup.string());
  } catch (const std::exception& e) {
    log_error(std::string("Error checking startup files: ") + e.what());
  }
}

namespace {

void handle_check_repo_status(const http::Request&, http::Response& res) {
  res.json(repo_status());
}

void handle_current_version(const http::Request&, http::Response& res) {
  res.json(Json{{"current_version", get_current_version()}});
}

void handle_update(const http::Request&, http::Response& res) {
  res.json(Json{{"success", true}, {"message", nullptr}});
}

void handle_restart(const http::Request&, http::Response& res) {
  log_info("Restart signal triggered");
  // Done before the answer, so the next start already runs the refreshed script.
  refresh_start_script();
  res.json(Json{{"message", "Server is restarting"}});
  // The answer must reach the editor first; the start script starts the service again on 42.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    flush_log();  // _Exit skips the exit handlers that write what is still queued
    std::fflush(nullptr);
    // Ends the process at once, without destructors or unwinding, so requests still in flight on
    // other threads are cut off.
    std::_Exit(kRestartExitCode);
  }).detach();
}

void handle_last_check_time(const http::Request&, http::Response& res) {
  // Before any check has been recorded, the answer is {"last_check_time": null}.
  res.json(read_state_file(kLastCheckFile, Json{{"last_check_time", nullptr}}));
}

void handle_get_auto_update(const http::Request&, http::Response& res) {
  // The default applies only while the file is missing; a stored value is returned as written,
  // whatever its type.
  res.json(read_state_file(kAutoUpdateFile, Json{{"auto_update", false}}));
}

void handle_set_auto_update(const http::Request& req, http::Response& res) {
  // The value is stored exactly as sent, of any JSON type, and the file is rewritten whole.
  write_json_file(state_file(kAutoUpdateFile), Json{{"auto_update", req.json()["auto_update"]}});
  res.json(Json{{"success", true}, {"message", "Auto update setting updated successfully."}});
}

void handle_get_update_channel(const http::Request&, http::Response& res) {
  res.json(read_state_file(kUpdateChannelFile, Json{{"update_channel", "stable"}}));
}

void handle_set_update_channel(const http::Request& req, http::Response& res) {
  write_json_file(state_file(kUpdateChannelFile),
                  Json{{"update_channel", req.json()["update_channel"]}});
  res.json(Json{{"success", true}, {"message", "Update channel updated successfully."}});
}

void handle_healthz(const http::Request&, http::Response& res) {
  // The timestamp is local time to the second.
  res.json(Json{{"status", "success"},
                {"timestamp", local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S")}});
}

}  // namespace

}  // namespace wendral
