#include "launchctl/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/fs.hpp"

namespace zorvik_standin::launchd {

namespace fs = std::filesystem;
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

// In the forked child: becomes the job. Never returns.
[[noreturn]] void exec_job(const JobSpec& job) {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  for (int s : {SIGCHLD, SIGUSR1, SIGUSR2, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (job.umask) ::umask(*job.umask);
  if (::chdir(job.working_directory ? job.working_directory->c_str() : "/") != 0) _exit(78);
  int in = ::open("/dev/null", O_RDONLY);
  int out = open_output(job.standard_out_path);
  int err = open_output(job.standard_error_path);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close_range(3, ~0U, 0);
  // launchd gives jobs a small environment of their own, not the caller's.
  ::clearenv();
  ::setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
  for (const auto& [k, v] : job.environment) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> argv;
  for (const auto& a : job.program_arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  _exit(127);
}

class Supervisor {
 public:
  Supervisor(const JobSpec& job) : job_(job), dir_(job_dir(job.label)) {}

  [[noreturn]] void run(int ready_fd) {
    want_ = job_.run_at_load;
    tick();
    char ok = 1;
    (void)!::write(ready_fd, &ok, 1);
    ::close(ready_fd);
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGUSR1, SIGUSR2, SIGTERM, SIGHUP}) sigaddset(&set, s);
    for (;;) {
      timespec wait{3600, 0};
      if (auto delay = relaunch_delay()) {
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
      tick();
    }
  }

 private:
  // Launches the job when it is wanted, not running and not held back.
  void tick() {
    if (!want_ || child_ > 0) return;
    if (auto delay = relaunch_delay(); delay && *delay > Clock::duration::zero()) return;
    pid_t pid = ::fork();
    if (pid == 0) exec_job(job_);
    if (pid < 0) return;
    child_ = pid;
    last_launch_ = Clock::now();
    ++launches_;
    write_text(dir_ / kPidFile, std::to_string(pid) + "\n");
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
};

}  // namespace

zorvik::Status spawn_supervisor(const JobSpec& job) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return fail(zorvik::Error::from_errno("pipe", errno));
  pid_t first = ::fork();
  if (first < 0) return fail(zorvik::Error::from_errno("fork", errno));
  if (first == 0) {
    ::close(ready[0]);
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) _exit(second < 0 ? 1 : 0);
    // The supervisor: detached from the caller's terminal and pipes.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGUSR1, SIGUSR2, SIGTERM, SIGHUP}) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
    if (ready[1] != 3) {
      ::dup2(ready[1], 3);
    }
    ::close_range(4, ~0U, 0);
    ::umask(022);
    if (::chdir("/") != 0) _exit(1);
    write_text(job_dir(job.label) / kSupervisorPidFile, std::to_string(::getpid()) + "\n");
    Supervisor(job).run(3);
  }
  ::close(ready[1]);
  int status = 0;
  ::waitpid(first, &status, 0);
  char ok = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &ok, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (n != 1) return fail("the job's supervisor did not start");
  return {};
}

}  // namespace zorvik_standin::launchd
