// The GitHub REST look-ups of package repositories, at the host WENDRAL_GITHUB_API (default
// https://api.github.com). Thread-safe; each call is one request with a 30-second bound.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "infra/json.h"

namespace wendral {

// (owner, repository) of a URL whose path begins with them; ".git" is removed from the
// repository. Throws WendralException WENDRAL-1111 "Invalid GitHub URL" for fewer than two path
// segments.
std::pair<std::string, std::string> parse_github_url(const std::string& url);
// Tag name to commit hash. Throws HttpTransportError without an answer and std::runtime_error
// for a status outside 2xx.
Json get_github_repo_tags(const std::string& url);
// Commit hash to {"author", "date", "message"} (the first page). Throws like the tags.
Json get_github_repo_commits(const std::string& url);
// `commit` itself unless it is "latest" (no request then); for "latest" the head of `branch`,
// or none (logged) when GitHub does not answer 200. Throws HttpTransportError without an answer.
std::optional<std::string> get_github_repo_hash(const std::string& url,
                                                const std::string& branch = "main",
                                                const std::string& commit = "latest");

}  // namespace wendral
