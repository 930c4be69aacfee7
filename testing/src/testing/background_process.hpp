#pragma once
// A child process that runs beside the test: output into files, killed with
// the test process, signalled and awaited by the test. And, built on it, a
// mosquitto_sub observer that sees what the cloud would see.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::testing {

namespace fs = std::filesystem;

class BackgroundProcess {
 public:
  struct Options {
    std::vector<std::string> args;                            // args[0] is the program path
    std::map<std::string, std::optional<std::string>> env{};  // overrides; nullopt unsets
    std::optional<fs::path> cwd{};
    fs::path out;  // standard output goes here
    fs::path err;  // standard error goes here
    // The child leads a process group of its own; signals and the final
    // kill then reach whatever it started as well.
    bool own_process_group = false;
    // Standard input, and standard output instead of the file `out`, are
    // pipes to the test (stdin_fd, stdout_fd) for a child that talks in lines.
    bool pipes = false;
  };

  explicit BackgroundProcess(Options options);
  // Kills (SIGKILL) and reaps a child still running (with its group, when it has one).
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Signals the child, or its whole group when it leads one.
  void signal(int sig) const;
  // Exit status (or 128 + signal) once the child ended within `limit`; none otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();

  // With Options::pipes: the write end of the child's standard input and
  // the read end of its standard output, or -1 once closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  void close_stdin();

  std::string out() const;
  std::string err() const;
  // How often `needle` occurs in standard error so far.
  std::size_t err_count(const std::string& needle) const;
  bool wait_for_err(const std::string& needle, std::size_t n, std::chrono::milliseconds limit) const;

 private:
  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

// mosquitto_sub -v on a loopback broker: one "topic payload" line per message.
class MqttObserver {
 public:
  // With `persistent_session` the broker keeps the subscription and queues
  // QoS 1 messages while the observer is away (a broker restart, when the
  // broker persists its sessions).
  MqttObserver(std::uint16_t port, const std::string& client_id, const std::string& filter, const fs::path& dir,
               bool persistent_session = false);

  // The complete lines printed so far.
  std::vector<std::string> lines() const;
  std::size_t count(const std::string& line) const;
  bool wait_for(const std::string& line, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  fs::path out_;
  BackgroundProcess process_;
};

}  // namespace zorvik::testing
