#include "infra/git_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "infra/config_env.h"
#include "infra/settings_registry.h"
#include "infra/subprocess.h"
#include "infra/text.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// "-c" options that come before every command: every transport is refused unless it is listed.
// ext runs an arbitrary command and fd talks to the studio's own descriptors.
const std::vector<std::string>& transport_options() {
  static const std::vector<std::string> options = {
      "-c", "protocol.allow=never",        "-c", "protocol.https.allow=always",
      "-c", "protocol.http.allow=always",  "-c", "protocol.file.allow=always",
      "-c", "protocol.ssh.allow=always",
  };
  return options;
}

std::vector<std::string> git_environment() {
  std::vector<std::string> env = child_environment();
  // A repository that wants credentials fails at once instead of waiting for a terminal.
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GCM_INTERACTIVE=never");
  // A transfer that stalls is given up long before the deadline.
  env.push_back("GIT_HTTP_LOW_SPEED_LIMIT=1000");
  env.push_back("GIT_HTTP_LOW_SPEED_TIME=30");
  // ssh asks nothing either (host keys, passphrases) unless the user chose an ssh command.
  if (!setting_raw(settings::kGitSshCommand)) env.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  return env;
}

// git and the helpers it starts (git-remote-https, ssh) form one process group.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::chrono::milliseconds git_timeout() {
  const double seconds = setting_value(settings::kGitTimeout);
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

GitResult run_git_command(const std::vector<std::string>& args, const fs::path& folder,
                          std::optional<Clock::time_point> deadline) {
  Clock::time_point end = Clock::now() + git_timeout();
  if (deadline) end = std::min(end, *deadline);

  std::vector<std::string> argv{"git"};
  if (!folder.empty()) argv.insert(argv.end(), {"-C", folder.string()});
  argv.insert(argv.end(), transport_options().begin(), transport_options().end());
  argv.insert(argv.end(), args.begin(), args.end());

  GitResult result;
  int out_fds[2];
  int err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    ::close(out_fds[0]);
    ::close(out_fds[1]);
    return result;
  }
  // A group of its own, so that the deadline reaches the helpers git starts as well.
  const Spawned child = spawn_process({.argv = std::move(argv),
                                       .environment = git_environment(),
                                       .descriptors = {{STDIN_FILENO, -1},
                                                       {STDOUT_FILENO, out_fds[1]},
                                                       {STDERR_FILENO, err_fds[1]}},
                                       .own_group = true});
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  if (!child.started()) {
    ::close(out_fds[0]);
    ::close(err_fds[0]);
    result.error = std::string("cannot run git: ") + std::strerror(child.error);
    return result;
  }
  const pid_t pid = child.pid;
  // Both pipes are drained together so a chatty stderr cannot block the child.
  pollfd fds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.error};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill_group(pid);
      break;
    }
    int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int status = 0;
  // Both pipes closed, git is ending; one more look at the deadline before waiting for it.
  for (;;) {
    pid_t done = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (Clock::now() >= end) {
        result.timed_out = true;
        kill_group(pid);
        continue;
      }
      ::usleep(1000);
    }
  }
  if (result.timed_out) {
    std::ostringstream limit;
    limit << std::chrono::duration<double>(git_timeout()).count();
    result.error += (result.error.empty() || result.error.back() == '\n' ? "" : "\n");
    result.error += "git did not finish in time and was stopped (each git call may take " +
                    limit.str() + " s, setting " + settings::kGitTimeout.name() +
                    "; the package install step at start has a bound of its own)";
    result.status = -1;
    return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace wendral
