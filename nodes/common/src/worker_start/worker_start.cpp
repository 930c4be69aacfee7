#include "worker_start/worker_start.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace worker_start {

bool launch(const std::filesystem::path& worker, const std::filesystem::path& root, std::string_view id,
            Environment environment) {
  // Everything the children need is made before the fork: they may only make
  // async-signal-safe calls.
  std::string program = worker.native(), root_text = root.native(), id_text(id);
  char* argv[] = {program.data(), root_text.data(), id_text.data(), nullptr};
  char* no_environment[] = {nullptr};
  char** envp = environment == Environment::inherited ? environ : no_environment;
  // The worker's exec closes the write end; an errno arriving on it means
  // the worker never ran.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (middle == 0) {
    const pid_t started = ::fork();
    if (started != 0) ::_exit(started < 0 ? 1 : 0);
    int error = 0;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::setpgid(0, 0) != 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 ||
        ::dup2(null_fd, 2) < 0) {
      error = errno;
    } else {
      if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
      ::execve(program.c_str(), argv, envp);
      error = errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

zorvik::UniqueFd connect_control(const std::filesystem::path& socket_path, bool* busy) {
  if (busy) *busy = false;
  zorvik::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& text = socket_path.native();
  if (text.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (busy) *busy = errno == EAGAIN;
    return {};
  }
  return fd;
}

std::optional<std::string> random_bytes(std::size_t n) {
  zorvik::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd.get(), bytes.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return bytes;
}

}  // namespace worker_start
