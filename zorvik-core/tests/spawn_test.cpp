#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/spawn.hpp"
#include "testing/env.hpp"

extern char** environ;

using namespace zorvik_core::platform;
using zorvik::testing::TempDir;

namespace {

// What the child shell finds about itself, one fact a line.
// Its status is read by the shell itself: a tool it starts could read it
// while the shell holds its signals around the start.
constexpr const char* kReport = R"(s=/proc/$$
while read -r key value; do
  case $key in SigBlk:|SigIgn:|Umask:|PPid:) echo "$key $value" ;; esac
done < $s/status
echo pid $$
echo pgrp $(cut -d' ' -f5 $s/stat)
echo sid $(cut -d' ' -f6 $s/stat)
echo in $(readlink $s/fd/0)
echo cwd $(readlink $s/cwd)
[ -e $s/fd/3 ] && echo fd3 $(readlink $s/fd/3)
echo fds
ls $s/fd
echo env
tr '\0' '\n' < $s/environ
echo to-stderr >&2
)";

struct Seen {
  std::string blocked, ignored, umask, ppid, pid, pgrp, sid, in, cwd, fd3;
  std::vector<std::string> fds, env;
};

Seen parse(const std::string& out) {
  Seen seen;
  std::istringstream lines(out);
  std::vector<std::string>* list = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (line == "fds" || line == "env") {
      list = line == "fds" ? &seen.fds : &seen.env;
      continue;
    }
    if (list) {
      list->push_back(line);
      continue;
    }
    const auto cut = line.find_first_of(" \t");
    const std::string key = line.substr(0, cut), value = cut == std::string::npos ? "" : line.substr(cut + 1);
    for (auto [name, field] : {std::pair{"SigBlk:", &seen.blocked},
                               {"SigIgn:", &seen.ignored},
                               {"Umask:", &seen.umask},
                               {"PPid:", &seen.ppid},
                               {"pid", &seen.pid},
                               {"pgrp", &seen.pgrp},
                               {"sid", &seen.sid},
                               {"in", &seen.in},
                               {"cwd", &seen.cwd},
                               {"fd3", &seen.fd3}}) {
      if (key == name) *field = value;
    }
  }
  return seen;
}

std::string read_all(const zorvik::UniqueFd& fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

void on_usr2(int) {}

// This process as a careless parent: a descriptor without close-on-exec,
// SIGUSR1 blocked in the starting thread, SIGPIPE ignored, SIGUSR2 caught.
class CarelessParent {
 public:
  CarelessParent() {
    const int fd = ::open("/dev/zero", O_RDONLY);
    leaked_ = ::dup2(fd, 100);
    ::close(fd);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &mask_);
    struct sigaction ignore {
    }, catcher{};
    ignore.sa_handler = SIG_IGN;
    catcher.sa_handler = on_usr2;
    ::sigaction(SIGPIPE, &ignore, &pipe_);
    ::sigaction(SIGUSR2, &catcher, &usr2_);
  }
  ~CarelessParent() {
    ::sigaction(SIGPIPE, &pipe_, nullptr);
    ::sigaction(SIGUSR2, &usr2_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::close(leaked_);
  }
  int leaked() const { return leaked_; }

 private:
  int leaked_ = -1;
  sigset_t mask_{};
  struct sigaction pipe_ {
  }, usr2_{};
};

enum class Path { posix_spawn, hook, detached, prepared };
enum class In { null, file, inherit, pipe };
enum class Group { same, own, session };

struct Case {
  const char* name;
  Path path;
  In in;
  Group group;
  bool exact_env;
  bool own_cwd;
  bool pass_file;
};

// Ends the child with 3 unless, before its exec, it holds every signal and
// no handler or ignored disposition of the parent's is left.
int check_before_exec() {
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  struct sigaction usr2 {
  }, pipe{};
  ::sigaction(SIGUSR2, nullptr, &usr2);
  ::sigaction(SIGPIPE, nullptr, &pipe);
  if (sigismember(&mask, SIGTERM) != 1 || usr2.sa_handler != SIG_DFL || pipe.sa_handler != SIG_DFL) ::_exit(3);
  return 0;
}

}  // namespace

TEST(Spawn, EveryPathStartsTheChildWithOnlyWhatItIsGiven) {
  const Case cases[] = {
      {"posix_spawn", Path::posix_spawn, In::null, Group::own, true, true, true},
      {"posix_spawn, everything inherited", Path::posix_spawn, In::inherit, Group::same, false, false, false},
      {"posix_spawn into a session", Path::posix_spawn, In::pipe, Group::session, true, false, false},
      {"fork with a hook before the exec", Path::hook, In::file, Group::session, true, true, true},
      {"detached", Path::detached, In::pipe, Group::own, false, true, false},
      {"detached into a session", Path::detached, In::null, Group::session, true, true, false},
      {"a function in the child running a prepared exec", Path::prepared, In::null, Group::own, true, true, false},
  };
  TempDir dir;
  const auto input = dir.write("input", "");
  const auto passed = dir.write("passed", "");
  const auto cwd = std::filesystem::canonical(dir.path());
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ZV_SPAWN=two words", "EMPTY="};
  std::vector<std::string> own_env;
  for (char** e = environ; *e; ++e) own_env.emplace_back(*e);
  const mode_t own_umask = ::umask(022);
  ::umask(own_umask);
  char own_umask_text[8];
  std::snprintf(own_umask_text, sizeof own_umask_text, "%04o", own_umask);

  CarelessParent parent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvik::UniqueFd input_fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    zorvik::UniqueFd passed_fd(::open(passed.c_str(), O_WRONLY | O_CLOEXEC));
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", kReport};
    if (c.exact_env) options.env = env;
    if (c.own_cwd) options.cwd = dir.path();
    options.new_group = c.group == Group::own;
    options.new_session = c.group == Group::session;
    const ChildStream in = c.in == In::null   ? ChildStream::null()
                           : c.in == In::file ? ChildStream::from(input_fd.get())
                           : c.in == In::pipe ? ChildStream::pipe()
                                              : ChildStream::inherit();
    options.stdio = {in, ChildStream::pipe(), ChildStream::pipe()};
    if (c.pass_file) options.pass_fds = {passed_fd.get()};
    options.detach = c.path == Path::detached;
    if (c.path == Path::hook) {
      options.before_exec = [] {
        check_before_exec();
        ::umask(077);
      };
    }
    std::optional<PreparedExec> prepared;
    if (c.path == Path::prepared) {
      // The function's own streams, folder and group pass on to the program.
      SpawnOptions inner;
      inner.argv = options.argv;
      inner.env = options.env;
      inner.new_group = c.group == Group::own;
      auto made = PreparedExec::prepare(inner);
      ASSERT_TRUE(made) << made.error();
      prepared = std::move(*made);
      options.argv.clear();
      // As a supervisor runs its command: forked from the function.
      options.child_main = [&prepared]() -> int {
        check_before_exec();
        const pid_t pid = ::fork();
        if (pid == 0) prepared->run(-1);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      };
    }

    auto child = spawn(options);
    ASSERT_TRUE(child) << std::strerror(child.error());
    child->in.reset();
    const Seen seen = parse(read_all(child->out));
    EXPECT_EQ(read_all(child->err), "to-stderr\n");
    if (c.path == Path::detached) {
      EXPECT_EQ(child->pid, 0);
    } else {
      int status = 0;
      ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    EXPECT_EQ(seen.blocked, "0000000000000000");
    // glibc's posix_spawn leaves its own two signals (32 and 33, which no
    // program may use) ignored in the child: none of this process's.
    const std::uint64_t glibc_own = c.path == Path::posix_spawn ? 0x180000000 : 0;
    EXPECT_EQ(std::stoull(seen.ignored, nullptr, 16) & ~glibc_own, 0u) << seen.ignored;
    EXPECT_EQ(seen.umask, c.path == Path::hook ? "0077" : own_umask_text);
    const bool own_child = c.path == Path::posix_spawn || c.path == Path::hook;
    EXPECT_EQ(seen.ppid == std::to_string(::getpid()), own_child) << seen.ppid;
    const std::string own_sid = std::to_string(::getsid(0));
    if (c.group == Group::same) {
      EXPECT_EQ(seen.pgrp, std::to_string(::getpgrp()));
      EXPECT_EQ(seen.sid, own_sid);
    } else if (c.group == Group::own) {
      EXPECT_EQ(seen.pgrp, seen.pid);
      EXPECT_EQ(seen.sid, own_sid);
    } else if (c.path == Path::detached) {
      // The session and its group are the intermediate process's.
      EXPECT_EQ(seen.pgrp, seen.sid);
      EXPECT_NE(seen.sid, seen.pid);
      EXPECT_NE(seen.sid, own_sid);
    } else {
      EXPECT_EQ(seen.pgrp, seen.pid);
      EXPECT_EQ(seen.sid, seen.pid);
    }
    const std::string want_in = c.in == In::null   ? "/dev/null"
                                : c.in == In::file ? input.string()
                                                   : link_of("/proc/self/fd/0");
    if (c.in == In::pipe)
      EXPECT_TRUE(seen.in.starts_with("pipe:")) << seen.in;
    else
      EXPECT_EQ(seen.in, want_in);
    EXPECT_EQ(seen.cwd, c.own_cwd ? cwd.string() : std::filesystem::current_path().string());
    const std::vector<std::string> want_fds =
        c.pass_file ? std::vector<std::string>{"0", "1", "2", "3"} : std::vector<std::string>{"0", "1", "2"};
    EXPECT_EQ(seen.fds, want_fds) << "descriptor " << parent.leaked() << " was left open in this process";
    EXPECT_EQ(seen.fd3, c.pass_file ? passed.string() : "");
    EXPECT_EQ(seen.env, c.exact_env ? env : own_env);
  }
}

TEST(Spawn, FailuresComeBackAsTheErrorNumberWithNothingLeftRunning) {
  TempDir dir;
  struct Failure {
    const char* name;
    SpawnOptions options;
    int error;
  };
  auto with = [](auto change) {
    SpawnOptions o;
    o.argv = {"/bin/true"};
    change(o);
    return o;
  };
  const Failure failures[] = {
      {"no such program", with([](SpawnOptions& o) { o.argv = {"/nonexistent/program"}; }), ENOENT},
      {"no such program, forked", with([](SpawnOptions& o) {
         o.argv = {"/nonexistent/program"};
         o.before_exec = [] {};
       }),
       ENOENT},
      {"no such program, detached", with([](SpawnOptions& o) {
         o.argv = {"/nonexistent/program"};
         o.detach = true;
       }),
       ENOENT},
      {"no such folder, forked", with([&](SpawnOptions& o) {
         o.cwd = dir / "missing";
         o.before_exec = [] {};
       }),
       ENOENT},
      {"a closed descriptor", with([](SpawnOptions& o) { o.stdio[1] = ChildStream::from(999); }), EBADF},
      {"no program", with([](SpawnOptions& o) { o.argv.clear(); }), EINVAL},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto child = spawn(f.options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), f.error) << std::strerror(child.error());
    // The failed child was reaped: this process has none left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}
