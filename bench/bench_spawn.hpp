#pragma once
// The bare peer of the helper benchmarks: one program started with
// posix_spawn and awaited with waitpid, standard output to /dev/null, an
// empty environment.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The floor of one helper run: `program` started with posix_spawn in the
// caller's environment, its standard output piped and read to the end,
// then waitpid. The output read.
inline std::string spawnReadWait(const std::string& program, std::vector<const char*> argv) {
  extern char** environ;
  argv.insert(argv.begin(), program.c_str());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("spawn " + program);
  }
  std::string text;
  char buffer[8192];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return text;
}

// A fake `zorvik-lumbra-helper` shell script with `body` after its "#!/bin/sh"
// line, mode 0755, in a new temporary folder named after `prefix`; files the
// script reads can go beside it.
inline std::filesystem::path writeFakeHelper(std::string_view prefix, std::string_view body) {
  std::string dir = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const std::filesystem::path p = std::filesystem::path(dir) / "zorvik-lumbra-helper";
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms(0755));
  return p;
}
