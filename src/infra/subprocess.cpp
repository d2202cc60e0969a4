/*
 * Turns a SpawnRequest into a posix_spawnp call. It copies argv and the environment into writable
 * strings with null-terminated pointer arrays, records the descriptor, close and process-group
 * actions, starts the program and returns its pid or the errno.
 */
#include "infra/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace wendral {

Spawned spawn_process(const SpawnRequest& request) {
  // The exec arrays want char*, so the texts are copied into locals that outlive the spawn call;
  // both pointer arrays point into these copies and end with nullptr.
  std::vector<std::string> argv_texts = request.argv;
  std::vector<char*> argv;
  for (std::string& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_texts = request.environment;
  std::vector<char*> environment;
  for (std::string& text : environment_texts) environment.push_back(text.data());
  environment.push_back(nullptr);
  // A size below 2 means argv held only the terminating nullptr: there is no program, so EINVAL is
  // returned and nothing is spawned.
  if (argv.size() < 2) return {.pid = -1, .error = EINVAL};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [child, parent] : request.descriptors) {
    if (parent < 0) {
      // For example {0, -1} gives the child an empty stdin.
      posix_spawn_file_actions_addopen(&actions, child, "/dev/null", O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, parent, child);
    }
  }
  if (request.close_from >= 0) posix_spawn_file_actions_addclosefrom_np(&actions, request.close_from);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (request.own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {.pid = -1, .error = rc};
  return {.pid = pid, .error = 0};
}

}  // namespace wendral
