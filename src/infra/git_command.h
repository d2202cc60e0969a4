// The `git` command-line tool run as a child process: an argument vector, never a shell, the
// studio's configuration as its environment, stdin closed and no prompt (a repository that wants
// credentials fails at once), only the transports https, http, file and ssh (never ext or fd,
// which run commands or read the studio's own descriptors), and a deadline after which git and
// everything it started are killed. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wendral {

struct GitResult {
  int status = -1;         // exit status; -1 when git could not run or was killed
  std::string output;      // standard output
  std::string error;       // standard error
  bool timed_out = false;  // killed at its deadline
};

// The setting WENDRAL_GIT_TIMEOUT as read at this moment: the bound of every git call.
std::chrono::milliseconds git_timeout();

// Runs `git <args>` with `folder` as its working folder (the current one when empty). The call
// ends at git_timeout() from now, or at `deadline` when that comes first; a call cut short is
// killed with every process it started, and its result has `timed_out` set and status -1.
// A transfer slower than 1000 bytes a second for 30 seconds also fails (GIT_HTTP_LOW_SPEED_*).
GitResult run_git_command(
    const std::vector<std::string>& args, const std::filesystem::path& folder = {},
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace wendral
