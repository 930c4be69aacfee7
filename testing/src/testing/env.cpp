#include "testing/env.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

extern char** environ;

namespace zorvik::testing {

ScopedEnv::~ScopedEnv() {
  for (auto& [name, old] : saved_) {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zorvik-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& rel, const std::string& content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

namespace {

void drain(int fd, std::string& out, bool& open) {
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0)
    out.append(buf, static_cast<size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    open = false;
}

// Copies an executable with a descriptor that no other thread's child can
// inherit past its exec: a copy still open for writing in some child makes
// exec fail with "text file busy".
void copy_executable(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + from.string());
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) {
    ::close(in);
    throw std::runtime_error("cannot create " + to.string());
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0 || !ok) throw std::runtime_error("cannot copy " + from.string());
}

}  // namespace

ProcessResult run_process(const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::optional<passwd> pw;
  std::string pw_dir;
  if (opts.run_as_user) {
    struct passwd* p = ::getpwnam(opts.run_as_user->c_str());
    if (!p) throw std::runtime_error("no such user " + *opts.run_as_user);
    pw = *p;
    pw_dir = p->pw_dir;
  }
  // The build folder may sit below folders an ordinary user cannot enter:
  // run a copy of the program from a world-readable temporary folder.
  std::vector<std::string> args = opts.args;
  std::optional<TempDir> exe_copy;
  if (opts.run_as_user && !opts.run_in_place && !args.empty()) {
    exe_copy.emplace();
    fs::permissions(exe_copy->path(), fs::perms(0755));
    fs::path copy = exe_copy->path() / fs::path(args[0]).filename();
    copy_executable(args[0], copy);
    fs::permissions(copy, fs::perms(0755));
    args[0] = copy.string();
  }
  // Everything the child needs is built here: between fork and exec a child
  // of a threaded process may only make async-signal-safe calls (an
  // allocation there can wait forever on a lock another thread held).
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> env_map;
  if (!opts.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      env_map.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env_map[k] = *v;
    } else {
      env_map.erase(k);
    }
  }
  if (pw && !opts.env.count("HOME")) env_map["HOME"] = pw_dir;
  std::vector<std::string> env_strings;
  env_strings.reserve(env_map.size());
  for (const auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = opts.cwd ? opts.cwd->string() : std::string();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setpgid(0, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    if (pw) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) _exit(126);
    }
    // Another thread may have forked while the copy above was still open
    // for writing; its child holds that descriptor until its own exec.
    for (int tries = 0; tries < 200; ++tries) {
      ::execve(argv[0], argv.data(), envp.data());
      if (errno != ETXTBSY) break;
      const timespec pause{0, 5'000'000};
      ::nanosleep(&pause, nullptr);
    }
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!opts.stdin_data.empty()) {
    (void)!::write(in[1], opts.stdin_data.data(), opts.stdin_data.size());
  }
  if (!opts.keep_stdin_open) ::close(in[1]);
  ProcessResult r;
  bool out_open = true, err_open = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  while (out_open || err_open) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, left);
    if (n < 0 && errno != EINTR) break;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out[0], r.out, out_open);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err[0], r.err, err_open);
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (opts.keep_stdin_open) ::close(in[1]);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

fs::path bin_path(const std::string& name) {
  const char* dir = std::getenv("ZORVIK_BIN_DIR");
  if (!dir) throw std::runtime_error("ZORVIK_BIN_DIR is not set (run the tests through ctest)");
  return fs::path(dir) / name;
}

std::optional<std::string> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  if (::getpwnam("zorvik-test")) return std::string("zorvik-test");
  if (::getpwnam("nobody")) return std::string("nobody");
  return std::nullopt;
}

int descriptors_open_on(const fs::path& file) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec) == file) ++n;
  }
  return n;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool process_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace zorvik::testing
