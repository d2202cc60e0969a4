// The `git` command-line tool run as a child process: an argument vector, never a shell, the
// studio's configuration as its environment, no terminal (a repository that wants credentials
// fails at once). Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wendral {

struct GitResult {
  int status = -1;     // exit status; -1 when git could not run or was killed
  std::string output;  // standard output
  std::string error;   // standard error
};

// Runs `git <args>` with `folder` as its working folder (the current one when empty). Never
// prompts for credentials.
GitResult run_git_command(const std::vector<std::string>& args,
                          const std::filesystem::path& folder = {});

}  // namespace wendral
