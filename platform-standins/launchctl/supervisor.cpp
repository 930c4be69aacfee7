#include "launchctl/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/fs.hpp"
#include "platform/spawn.hpp"

namespace zorvik_standin::launchd {

namespace fs = std::filesystem;
namespace platform = zorvik_core::platform;
using Clock = std::chrono::steady_clock;
using zorvik::fail;

namespace {

void write_text(const fs::path& file, const std::string& text) {
  (void)zorvik::write_file_atomic(file, text, 0644);
}

int open_output(const std::optional<std::string>& path) {
  if (path) {
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// launchd gives jobs a small environment of their own, not the caller's:
// its PATH, then in a GUI domain the variables set for it (read at each
// launch, as a later setenv reaches the next launch), then the job's own
// variables, each taking precedence over what came before. A domain
// environment that does not read gives nothing.
std::vector<std::string> job_environment(const JobSpec& job) {
  Environment merged = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  if (gui_domain()) {
    if (auto domain = read_domain_environment()) {
      for (auto& [name, value] : *domain) merged[name] = std::move(value);
    }
  }
  for (const auto& [name, value] : job.environment) merged[name] = value;
  std::vector<std::string> env;
  for (const auto& [name, value] : merged) {
    if (!name.empty() && name.find('=') == std::string::npos) env.push_back(name + "=" + value);
  }
  return env;
}

// Where the job's output and error wait for it in the process that enters
// its folder and opens them.
constexpr int kJobOut = 10, kJobErr = 11;

// Starts the job in a session of its own: its umask, its folder (exit
// status 78 when it cannot be entered, as launchd's), its output files
// (opened there, so relative to the folder and under its umask), then the
// program (exit status 127 when it cannot be run). None when not even that
// process started.
std::optional<pid_t> launch_job(const JobSpec& job) {
  platform::SpawnOptions program;
  program.argv = job.program_arguments;
  program.env = job_environment(job);
  program.stdio = {platform::ChildStream::inherit(), platform::ChildStream::from(kJobOut),
                   platform::ChildStream::from(kJobErr)};
  const auto prepared = platform::PreparedExec::prepare(program);
  if (!prepared) return std::nullopt;
  const std::string folder = job.working_directory.value_or("/");
  platform::SpawnOptions options;
  options.new_session = true;
  const auto null = platform::ChildStream::null();
  options.stdio = {null, null, null};
  options.child_main = [&]() -> int {
    if (job.umask) ::umask(*job.umask);
    if (::chdir(folder.c_str()) != 0) ::_exit(78);
    for (auto [fd, path] : {std::pair{kJobOut, &job.standard_out_path}, {kJobErr, &job.standard_error_path}}) {
      const int opened = open_output(*path);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
    prepared->run(-1);
  };
  auto started = platform::spawn(options);
  if (!started) return std::nullopt;
  return started->pid;
}

class Supervisor {
 public:
  Supervisor(const JobSpec& job) : job_(job), dir_(job_dir(job.label)) {}

  [[noreturn]] void run(int ready_fd) {
    want_ = job_.run_at_load;
    if (job_.start_interval) next_interval_ = Clock::now() + std::chrono::seconds(*job_.start_interval);
    tick();
    char ok = 1;
    (void)!::write(ready_fd, &ok, 1);
    ::close(ready_fd);
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGUSR1, SIGUSR2, SIGTERM, SIGHUP}) sigaddset(&set, s);
    for (;;) {
      timespec wait{3600, 0};
      auto delay = relaunch_delay();
      if (next_interval_) {
        auto until = std::max(*next_interval_ - Clock::now(), Clock::duration::zero());
        delay = delay ? std::min(*delay, until) : until;
      }
      if (delay) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*delay).count();  // never wake just before it is due
        wait = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
      }
      int sig = ::sigtimedwait(&set, nullptr, &wait);
      if (sig == SIGCHLD) {
        reap();
      } else if (sig == SIGUSR1) {
        want_ = true;
        throttled_ = false;
      } else if (sig == SIGUSR2) {
        want_ = false;
        kill_job();
      } else if (sig == SIGTERM || sig == SIGHUP) {
        want_ = false;
        kill_job();
        std::error_code ec;
        fs::remove(dir_ / kSupervisorPidFile, ec);
        _exit(0);
      }
      interval_due();
      tick();
    }
  }

 private:
  // A timed job is wanted again once its interval has passed; a launch
  // still running then is left alone, as launchd does.
  void interval_due() {
    if (!next_interval_ || Clock::now() < *next_interval_) return;
    next_interval_ = Clock::now() + std::chrono::seconds(*job_.start_interval);
    if (child_ > 0) return;
    want_ = true;
    throttled_ = false;
  }

  // Launches the job when it is wanted, not running and not held back.
  void tick() {
    if (!want_ || child_ > 0) return;
    if (auto delay = relaunch_delay(); delay && *delay > Clock::duration::zero()) return;
    const auto pid = launch_job(job_);
    if (!pid) return;
    child_ = *pid;
    last_launch_ = Clock::now();
    ++launches_;
    write_text(dir_ / kPidFile, std::to_string(child_) + "\n");
    write_text(dir_ / kLaunchesFile, std::to_string(launches_) + "\n");
  }

  // Time left before a kept-alive job may be launched again (zero once it is
  // due), if a relaunch is pending. A due relaunch stays pending until tick()
  // launches it, so the wait in run() never sleeps past it.
  std::optional<Clock::duration> relaunch_delay() const {
    if (!want_ || child_ > 0 || !throttled_) return std::nullopt;
    auto next = last_launch_ + std::chrono::seconds(job_.throttle_interval);
    auto now = Clock::now();
    if (now >= next) return Clock::duration::zero();
    return next - now;
  }

  void reap() {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid != child_) continue;
      child_ = 0;
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      std::error_code ec;
      fs::remove(dir_ / kPidFile, ec);
      write_text(dir_ / kLastExitFile, std::to_string(code) + "\n");
      if (job_.keep_alive && want_)
        throttled_ = true;
      else
        want_ = false;
    }
  }

  // SIGTERM to the job's process group, SIGKILL after a grace period.
  void kill_job() {
    if (child_ <= 0) return;
    ::kill(-child_, SIGTERM);
    ::kill(child_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (child_ > 0 && Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        child_ = 0;
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        write_text(dir_ / kLastExitFile, std::to_string(code) + "\n");
        break;
      }
      ::usleep(20000);
    }
    if (child_ > 0) {
      ::kill(-child_, SIGKILL);
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
      child_ = 0;
    }
    std::error_code ec;
    fs::remove(dir_ / kPidFile, ec);
  }

  const JobSpec& job_;
  fs::path dir_;
  bool want_ = false;
  bool throttled_ = false;
  pid_t child_ = 0;
  long long launches_ = 0;
  Clock::time_point last_launch_{};
  std::optional<Clock::time_point> next_interval_;
};

}  // namespace

zorvik::Status spawn_supervisor(const JobSpec& job) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return fail(zorvik::Error::from_errno("pipe", errno));
  zorvik::UniqueFd ready_r(ready[0]), ready_w(ready[1]);
  // The supervisor: detached from the caller's terminal and pipes, with the
  // ready pipe as its descriptor 3. launchctl has no threads of its own, so
  // the supervisor may do all it does after the fork.
  platform::SpawnOptions options;
  options.detach = true;
  options.new_session = true;
  options.cwd = "/";
  const auto null = platform::ChildStream::null();
  options.stdio = {null, null, null};
  options.pass_fds = {ready_w.get()};
  options.child_main = [&job]() -> int {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGUSR1, SIGUSR2, SIGTERM, SIGHUP}) sigaddset(&set, s);
    ::sigprocmask(SIG_SETMASK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    write_text(job_dir(job.label) / kSupervisorPidFile, std::to_string(::getpid()) + "\n");
    Supervisor(job).run(3);
  };
  auto started = platform::spawn(options);
  if (!started) return fail(zorvik::Error::from_errno("fork", started.error()));
  ready_w.reset();
  char ok = 0;
  ssize_t n;
  while ((n = ::read(ready_r.get(), &ok, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return fail("the job's supervisor did not start");
  return {};
}

}  // namespace zorvik_standin::launchd
