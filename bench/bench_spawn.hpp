#pragma once
// The bare peer of the helper benchmarks: one program started with
// posix_spawn and awaited with waitpid, standard output to /dev/null, an
// empty environment.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

inline void spawnWait(const char* program, std::vector<const char*> argv) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* env[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program, &actions, nullptr, const_cast<char* const*>(argv.data()), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + program);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(std::string(program) + " failed");
}
