// Child processes start with exactly the descriptors asked for, or report why they did not.
#include "infra/subprocess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace wendral {
namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SpawnProcess, ChildGetsTheMappedDescriptorsAndEnvironmentOnly) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // env prints the environment it was given, on the descriptor given as its stdout.
  Spawned child = spawn_process({.argv = {"env"},
                                 .environment = {"WENDRAL_ONE=1", "PATH=/usr/bin:/bin"},
                                 .descriptors = {{STDIN_FILENO, -1}, {STDOUT_FILENO, out[1]}},
                                 .close_from = 3});
  ::close(out[1]);
  ASSERT_TRUE(child.started()) << child.error;
  EXPECT_EQ(read_all(out[0]), "WENDRAL_ONE=1\nPATH=/usr/bin:/bin\n");
  ::close(out[0]);
  EXPECT_EQ(exit_status(child.pid), 0);
}

TEST(SpawnProcess, AProgramThatCannotStartIsReportedWithItsError) {
  Spawned missing = spawn_process({.argv = {"wendral-no-such-program"}, .environment = {}});
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.error, ENOENT);
  Spawned empty = spawn_process({});
  EXPECT_FALSE(empty.started());
  EXPECT_EQ(empty.error, EINVAL);
}

}  // namespace
}  // namespace wendral
