// Stand-in for macOS launchctl (system domain): load and unload jobs from
// property lists, start and stop them by label, and list them. Each loaded job
// gets a detached supervisor process that plays launchd's part for it; job
// state lives under ZORVIK_STANDIN_STATE_DIR (see common/standin_state.hpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/standin_state.hpp"
#include "launchctl/job.hpp"
#include "launchctl/supervisor.hpp"

namespace fs = std::filesystem;
using namespace zorvik_standin::launchd;

namespace {

// Serialises load and unload between concurrent launchctl runs.
class DomainLock {
 public:
  DomainLock() {
    if (!zorvik_standin::ensure_state_dir()) return;
    (void)zorvik::create_dirs(domain_dir(), 0755);
    fd_ = ::open((domain_dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DomainLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::optional<pid_t> supervisor_of(const std::string& label) {
  auto pid = read_pid(job_dir(label) / kSupervisorPidFile);
  if (pid && alive(*pid)) return pid;
  return std::nullopt;
}

template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> plist_paths(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (!a.starts_with("-")) out.push_back(a);  // -w, -F and the like change nothing here
  }
  return out;
}

// Runs `each` for the job of every property list named in `args`, under the
// domain lock; returns the exit status (1 when any list or job failed).
template <class Each>
int for_each_job(const char* verb, const std::vector<std::string>& args, Each each) {
  auto paths = plist_paths(args);
  if (paths.empty()) {
    std::fprintf(stderr, "Usage: launchctl %s <paths...>\n", verb);
    return 64;
  }
  int rc = 0;
  DomainLock lock;
  if (!lock.ok()) {
    std::fprintf(stderr, "launchctl: state folder %s is not usable\n", zorvik_standin::state_dir().c_str());
    return 1;
  }
  for (const auto& path : paths) {
    auto job = read_job(path);
    if (!job) {
      std::fprintf(stderr, "%s\n", job.error().render().c_str());
      rc = 1;
      continue;
    }
    if (!each(path, *job)) rc = 1;
  }
  return rc;
}

int do_load(const std::vector<std::string>& args) {
  return for_each_job("load", args, [](const std::string& path, const auto& job) {
    if (supervisor_of(job.label)) {
      std::fprintf(stderr, "%s: service already loaded\n", path.c_str());
      return true;
    }
    std::error_code ec;
    fs::remove_all(job_dir(job.label), ec);
    if (auto made = zorvik::create_dirs(job_dir(job.label), 0755); !made) {
      std::fprintf(stderr, "%s\n", made.error().render().c_str());
      return false;
    }
    if (auto started = spawn_supervisor(job); !started) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), started.error().render().c_str());
      return false;
    }
    return true;
  });
}

int do_unload(const std::vector<std::string>& args) {
  return for_each_job("unload", args, [](const std::string& path, const auto& job) {
    auto sup = supervisor_of(job.label);
    if (!sup) {
      std::fprintf(stderr, "%s: Could not find specified service\n", path.c_str());
      return false;
    }
    ::kill(*sup, SIGTERM);
    wait_until([&] { return !alive(*sup) || !fs::exists(job_dir(job.label) / kSupervisorPidFile); },
               std::chrono::seconds(15));
    std::error_code ec;
    fs::remove_all(job_dir(job.label), ec);
    return true;
  });
}

int do_start_stop(const std::string& verb, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "Usage: launchctl %s <service-name>\n", verb.c_str());
    return 64;
  }
  const std::string& label = args[0];
  auto sup =
      label.find('/') == std::string::npos && label != "." && label != ".." ? supervisor_of(label) : std::nullopt;
  if (!sup) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for system\n", label.c_str());
    return 3;
  }
  fs::path pid_file = job_dir(label) / kPidFile;
  if (verb == "start") {
    long long before = read_number(job_dir(label) / kLaunchesFile).value_or(0);
    if (fs::exists(pid_file)) return 0;
    ::kill(*sup, SIGUSR1);
    wait_until([&] { return read_number(job_dir(label) / kLaunchesFile).value_or(0) > before; },
               std::chrono::seconds(5));
  } else {
    ::kill(*sup, SIGUSR2);
    wait_until([&] { return !fs::exists(pid_file); }, std::chrono::seconds(10));
  }
  return 0;
}

int do_list(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "Usage: launchctl list\n");
    return 64;
  }
  std::printf("PID\tStatus\tLabel\n");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(domain_dir(), ec)) {
    if (!entry.is_directory()) continue;
    std::string label = entry.path().filename().string();
    if (!supervisor_of(label)) continue;
    auto pid = read_pid(entry.path() / kPidFile);
    long long last = read_number(entry.path() / kLastExitFile).value_or(0);
    std::string pid_text = pid && alive(*pid) ? std::to_string(*pid) : "-";
    std::printf("%s\t%lld\t%s\n", pid_text.c_str(), last, label.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: launchctl <load|unload|start|stop|list> ...\n");
    return 64;
  }
  std::string verb = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "load") return do_load(args);
  if (verb == "unload") return do_unload(args);
  if (verb == "start" || verb == "stop") return do_start_stop(verb, args);
  if (verb == "list") return do_list(args);
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", verb.c_str());
  return 64;
}
