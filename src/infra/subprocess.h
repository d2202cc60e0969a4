// Starting child processes: the one place the studio calls posix_spawn. A program is found on
// PATH and started with an argument vector and an environment, never through a shell. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace wendral {

struct SpawnRequest {
  // argv[0] is the program, looked up on PATH when it holds no '/'.
  std::vector<std::string> argv;
  // The child's whole environment ("NAME=value"), usually child_environment() of
  // infra/config_env.h.
  std::vector<std::string> environment;
  // The child's descriptor `first` becomes a copy of the parent's `second`; a `second` of -1
  // opens /dev/null for reading there.
  std::vector<std::pair<int, int>> descriptors;
  // Descriptors from this one up are closed in the child (-1: left as they are; the studio opens
  // its own with close-on-exec).
  int close_from = -1;
  // A process group of its own, so that a kill of the group reaches what the child starts.
  bool own_group = false;
};

struct Spawned {
  pid_t pid = -1;  // -1 when the program could not be started
  int error = 0;   // the errno of a failed start
  bool started() const { return pid > 0; }
};

Spawned spawn_process(const SpawnRequest& request);

}  // namespace wendral
