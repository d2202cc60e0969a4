// The local git facts of a package checkout, and git calls that throw their failure's text.
// git always runs as a child process with an argument vector, never through a shell
// (infra/git_command.h). Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/git_command.h"

namespace wendral {

// The folder's HEAD as a full commit hash. Throws std::runtime_error when git fails.
std::string get_latest_commit_hash(const std::filesystem::path& folder);
// Whether the folder's HEAD is `remote_hash`. Throws like get_latest_commit_hash.
bool check_repo_valid(const std::filesystem::path& folder, const std::string& remote_hash);

struct GitInfo {
  std::string remote_url;             // or "Failed to get remote URL: <error>"
  std::string branch;                 // or "main" when git fails
  std::optional<std::string> commit;  // none when git fails
};
GitInfo get_git_info(const std::filesystem::path& folder);

// A git call that did not finish by its deadline.
struct GitTimedOut : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs git with `args` in `folder` (the working directory when empty) and gives its output.
// Throws GitTimedOut when the call passes its deadline (its own, or `deadline`), and
// std::runtime_error reading "Command 'git ...' returned non-zero exit status N: <error>" (or
// "did not finish in time", "could not run") for any other failure.
std::string git_or_throw(const std::vector<std::string>& args,
                         const std::filesystem::path& folder = {},
                         std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace wendral
