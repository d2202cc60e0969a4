/*
 * Looks up package repositories through GitHub's REST API. parse_github_url turns a URL or
 * "owner/repo" into the two names. github_get_json fetches one repository path and throws on a
 * status outside 2xx, and the public look-ups reshape tags and commits into maps keyed by name or
 * by hash. get_github_repo_hash is the one look-up that returns none instead of throwing on a bad
 * status. The API host is read from a setting on every call.
 */
#include "widgets/custom_widgets/package_github.h"

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/wendral_exception.h"
#include "infra/http_client.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/url.h"

namespace wendral {

namespace {

std::string github_api() {
  std::string host = setting_value(settings::kGithubApi);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

HttpOptions github_options() {
  HttpOptions options;
  options.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "wendral"}};
  options.connect_timeout = std::chrono::seconds(10);
  // Connecting may take at most 10 seconds, and the whole request at most 30.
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

}  // namespace

std::pair<std::string, std::string> parse_github_url(const std::string& url) {
  // "owner/repo" alone, or a URL whose path starts with them.
  std::optional<Url> parsed = parse_url(url);
  // Text that does not parse as a URL is used as the path itself, for example "owner/repo".
  std::string_view path = parsed ? std::string_view(parsed->path) : std::string_view(url);
  // A query or fragment is cut off before the path is split.
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string> segments;
  size_t start = 0;
  // Empty segments from leading, doubled or trailing slashes are dropped. For example,
  // "/a//b.git/" gives ["a", "b.git"]. The pass with start equal to the size closes the last
  // segment.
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
  // Erases every occurrence of ".git", not only one at the end; for example, "b.git" gives "b".
  for (size_t at; (at = repo.find(".git")) != std::string::npos;) repo.erase(at, 4);
  return {segments[0], repo};
}

Json get_github_repo_tags(const std::string& url) {
  Json tags = Json::object();
  for (const Json& tag : github_get_json(url, "/tags")) {
    // Tags without a name are skipped, and a tag with no commit sha is stored with the value null.
    // A repeated name keeps the later sha.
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
    // Each missing author name, date or message is stored as null.
    commits[entry["sha"].get<std::string>()] = {{"author", author.value("name", Json())},
                                                {"date", author.value("date", Json())},
                                                {"message", commit.value("message", Json())}};
  }
  return commits;
}

std::optional<std::string> get_github_repo_hash(const std::string& url, const std::string& branch,
                                                const std::string& commit) {
  // Any value other than "latest" is returned unchanged, with no request and no check that the
  // commit exists.
  if (commit != "latest") return commit;
  auto [owner, repo] = parse_github_url(url);
  HttpResponse response =
      http_get(github_api() + "/repos/" + owner + "/" + repo + "/git/refs/heads/" + branch,
               github_options());
  // A 200 answer whose body has no string object.sha also falls through to the log line below,
  // which then shows the status 200.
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

}  // namespace wendral
