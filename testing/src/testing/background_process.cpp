#include "testing/background_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testing/eventually.hpp"

namespace zorvik::testing {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

int open_out(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + p.string());
  return fd;
}

}  // namespace

BackgroundProcess::BackgroundProcess(Options options) : options_(std::move(options)) {
  // Everything the child needs is built before fork: only exec-safe calls follow.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto name = kv.substr(0, kv.find('='));
    if (!options_.env.contains(name)) env_strings.push_back(kv);
  }
  for (const auto& [k, v] : options_.env)
    if (v) env_strings.push_back(k + "=" + *v);
  std::vector<char*> argv, envp;
  for (auto& a : options_.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = options_.cwd ? options_.cwd->string() : std::string();

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (options_.pipes && (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe for " + options_.args.at(0));
  int out = options_.pipes ? out_pipe[1] : open_out(options_.out);
  int err = open_out(options_.err);
  const int in = in_pipe[0];
  const bool own_group = options_.own_process_group;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (own_group) ::setpgid(0, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (in >= 0) {
      ::dup2(in, 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(126);
    // The test may have SIGINT blocked or ignored; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out);
  ::close(err);
  if (options_.pipes) {
    ::close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
  }
  if (pid_ < 0) throw std::runtime_error("fork " + options_.args.at(0));
  // Set from both sides, so that the group exists before the parent signals it.
  if (own_group) ::setpgid(pid_, pid_);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !status_) {
    signal(SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_stdin();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

void BackgroundProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void BackgroundProcess::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(options_.own_process_group ? -pid_ : pid_, sig);
}

std::optional<int> BackgroundProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool BackgroundProcess::running() {
  return !wait_exit(std::chrono::milliseconds(0));
}

std::string BackgroundProcess::out() const {
  return slurp(options_.out);
}
std::string BackgroundProcess::err() const {
  return slurp(options_.err);
}

std::size_t BackgroundProcess::err_count(const std::string& needle) const {
  return occurrences(err(), needle);
}

bool BackgroundProcess::wait_for_err(const std::string& needle, std::size_t n, std::chrono::milliseconds limit) const {
  return eventually([&] { return err_count(needle) >= n; }, limit);
}

namespace {

std::vector<std::string> observer_args(std::uint16_t port, const std::string& client_id, const std::string& filter,
                                       bool persistent_session) {
  std::vector<std::string> args{"/usr/bin/mosquitto_sub",
                                "-h",
                                "127.0.0.1",
                                "-p",
                                std::to_string(port),
                                "-i",
                                client_id,
                                "-q",
                                "1",
                                "-v",
                                "-t",
                                filter};
  if (persistent_session) args.push_back("-c");
  return args;
}

}  // namespace

MqttObserver::MqttObserver(std::uint16_t port, const std::string& client_id, const std::string& filter,
                           const fs::path& dir, bool persistent_session)
    : out_(dir / (client_id + ".out")),
      process_(BackgroundProcess::Options{observer_args(port, client_id, filter, persistent_session),
                                          {},
                                          std::nullopt,
                                          dir / (client_id + ".out"),
                                          dir / (client_id + ".err")}) {}

std::vector<std::string> MqttObserver::lines() const {
  std::string text = slurp(out_);
  std::vector<std::string> out;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

std::size_t MqttObserver::count(const std::string& line) const {
  auto all = lines();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

bool MqttObserver::wait_for(const std::string& line, std::size_t n, std::chrono::milliseconds limit) const {
  return eventually([&] { return count(line) >= n; }, limit);
}

}  // namespace zorvik::testing
