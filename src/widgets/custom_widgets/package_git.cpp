/*
 * Wraps run_git_command so that each failure becomes an exception whose text names the command and
 * git's error output. On top of that wrapper it builds the checkout facts: the HEAD hash, a
 * comparison with an expected hash, and GitInfo, whose fields fall back to fixed values instead of
 * throwing.
 */
#include "widgets/custom_widgets/package_git.h"

#include "infra/text.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

std::string command_text(const std::vector<std::string>& args) {
  std::string text = "git";
  for (const auto& arg : args) text += " " + arg;
  return text;
}

// "Command 'git clone ...' returned non-zero exit status 128: fatal: ..."
std::string failure_text(const std::vector<std::string>& args, const GitResult& result) {
  std::string text = "Command '" + command_text(args) + "' ";
  // The timeout is tested before the status, so a timed-out call always reads "did not finish in
  // time". A negative status is reported as "could not run".
  if (result.timed_out)
    text += "did not finish in time";
  else if (result.status < 0)
    text += "could not run";
  else
    text += "returned non-zero exit status " + std::to_string(result.status);
  std::string error(trim(result.error));
  // git's error output is appended only when it is not empty after trimming.
  return error.empty() ? text : text + ": " + error;
}

}  // namespace

std::string git_or_throw(const std::vector<std::string>& args, const fs::path& folder,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  GitResult result = run_git_command(args, folder, deadline);
  // GitTimedOut is thrown before the status check, so install_widget can tell a stopped call apart
  // from other failures.
  if (result.timed_out) throw GitTimedOut(failure_text(args, result));
  if (result.status != 0) throw std::runtime_error(failure_text(args, result));
  return result.output;
}

std::string get_latest_commit_hash(const fs::path& folder) {
  return std::string(trim(git_or_throw({"rev-parse", "HEAD"}, folder)));
}

bool check_repo_valid(const fs::path& folder, const std::string& remote_hash) {
  // An exact string comparison: an abbreviated hash never equals the full hash that rev-parse
  // prints.
  return get_latest_commit_hash(folder) == remote_hash;
}

GitInfo get_git_info(const fs::path& folder) {
  GitInfo info;
  try {
    info.remote_url = trim(git_or_throw({"config", "--get", "remote.origin.url"}, folder));
  } catch (const std::exception& e) {
    info.remote_url = std::string("Failed to get remote URL: ") + e.what();
  }
  try {
    info.branch = trim(git_or_throw({"rev-parse", "--abbrev-ref", "HEAD"}, folder));
  } catch (const std::exception&) {
    // Any git failure here gives "main", for example in a folder that is not a repository.
    info.branch = "main";
  }
  try {
    info.commit = get_latest_commit_hash(folder);
  } catch (const std::exception&) {
    info.commit = std::nullopt;
  }
  return info;
}

}  // namespace wendral
