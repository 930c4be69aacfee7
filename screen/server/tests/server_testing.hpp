#pragma once
// What the socket server's tests share: the test process as the test user
// for one test (root kept as the saved user id, so that the test can still
// start a foreign peer or root's signing tool in a child), child processes
// as a given user, and a raw client that tells a served connection from one
// closed without a byte.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/local_socket.hpp"

namespace zorvik::screen::server_testing {

namespace fs = std::filesystem;

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

inline std::optional<User> user(const char* name) {
  const passwd* pw = ::getpwnam(name);
  if (!pw) return std::nullopt;
  return User{pw->pw_name, pw->pw_uid, pw->pw_gid};
}
inline const User kRoot{"root", 0, 0};

// Whether the tests run as root and both test users exist.
inline bool users_available() {
  return ::geteuid() == 0 && user("zorvik-test") && user("zorvik-test2");
}

// Takes on `u` for good in a child that is about to run or exec.
inline bool become(const User& u) {
  if (::setresuid(0, 0, 0) != 0) return false;
  const gid_t groups[] = {u.gid};
  return ::setgroups(1, groups) == 0 && ::setresgid(u.gid, u.gid, u.gid) == 0 && ::setresuid(u.uid, u.uid, u.uid) == 0;
}

// The whole test process runs as the test user while this lives: real and
// effective ids the user's, as the screen host runs; root stays the saved
// id and comes back at the end.
class AsTestUser {
 public:
  explicit AsTestUser(const User& u) {
    const gid_t groups[] = {u.gid};
    if (::setgroups(1, groups) != 0 || ::setresgid(u.gid, u.gid, 0) != 0 || ::setresuid(u.uid, u.uid, 0) != 0)
      throw std::runtime_error("cannot become " + u.name);
  }
  AsTestUser(const AsTestUser&) = delete;
  AsTestUser& operator=(const AsTestUser&) = delete;
  ~AsTestUser() {
    (void)::setresuid(0, 0, 0);
    (void)::setresgid(0, 0, 0);
    (void)::setgroups(0, nullptr);
    // A change of user made the process undumpable; the leak checker at
    // exit needs it back.
    (void)::prctl(PR_SET_DUMPABLE, 1);
  }
};

// `fn` in a forked child as `u`; its return value as the exit status (-1
// when the child could not become `u` or died).
inline int in_child_as(const User& u, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(become(u) ? fn() : 125);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct RunResult {
  int status = -1;
  std::string out;
};

// `argv` as `u` with `env` added to this process's environment; its
// standard output.
inline RunResult run_as(const User& u, const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (!become(u)) ::_exit(125);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  RunResult run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A plain connection to a socket file; invalid when it cannot connect.
inline UniqueFd connect_to(const fs::path& path) {
  auto fd = zorvik::local_socket::connect(path);
  return fd ? std::move(*fd) : UniqueFd();
}

// A socket file left behind: bound and listened on once, its listener gone.
inline bool stale_socket(const fs::path& path) {
  return zorvik::local_socket::listen(path).has_value();
}

// What came back on a connection until the server closed it (a reset, as
// after a request left unread, counts as closed as well).
struct Received {
  std::string bytes;
  bool closed = false;
};

inline Received receive_all(int fd, std::chrono::seconds limit = std::chrono::seconds(20)) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  Received r;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      r.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    r.closed = n == 0 || errno == ECONNRESET;
    return r;
  }
}

// Sends `bytes` (as far as the server takes them) on a new connection and
// gives what came back.
inline Received exchange(const fs::path& socket, const std::string& bytes) {
  UniqueFd fd = connect_to(socket);
  if (!fd.valid()) return {};
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return receive_all(fd.get());
}

}  // namespace zorvik::screen::server_testing
