#pragma once
// A race made exact: a child of the test stops itself (SIGSTOP) at a named
// step, a second process of the test user runs while it waits there, and
// the child then goes on to its end.

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "testing/env.hpp"

namespace zorvik::lumbra::testing {

// Waits until `pid` stops itself or ends. When it stopped, runs `script`
// with /bin/sh as the test user (`home` as $1), lets the child go on and
// waits for its end; throws when the script failed. Whether it stopped.
inline bool raceWhilePaused(pid_t pid, const std::string& script, const std::filesystem::path& home) {
  int status = 0;
  while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (!WIFSTOPPED(status)) return false;
  zorvik::testing::RunOptions opts;
  opts.args = {"/bin/sh", "-c", script, "sh", home.string()};
  opts.run_as_user = "zorvik-test";
  opts.run_in_place = true;
  const auto racer = zorvik::testing::run_process(opts);
  ::kill(pid, SIGCONT);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (racer.status != 0) throw std::runtime_error("racer failed: " + racer.err);
  return true;
}

// Everything left to read from `fd`, which is then closed.
inline std::string drainAndClose(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace zorvik::lumbra::testing
