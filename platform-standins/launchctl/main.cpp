// Stand-in for macOS launchctl. The system domain: load and unload jobs from
// property lists, start and stop them by label, and list them. A user's GUI
// domain (gui/<uid>, the caller's own): bootstrap, bootout, kickstart and
// print; setenv, getenv and unsetenv of the variables its jobs get. Each
// loaded job gets a detached supervisor process that plays
// launchd's part for it; job state lives under ZORVIK_STANDIN_STATE_DIR (see
// platform/linux/standin_state.hpp), one folder per domain.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/file_lock.hpp"
#include "common/fs.hpp"
#include "launchctl/job.hpp"
#include "launchctl/supervisor.hpp"
#include "platform/linux/standin_state.hpp"

namespace fs = std::filesystem;
using namespace zorvik_standin::launchd;

namespace {

// Serialises load and unload between concurrent launchctl runs.
class DomainLock {
 public:
  DomainLock() {
    if (!zorvik_core::platform::standins::ensure_state_dir()) return;
    (void)zorvik::create_dirs(domain_dir(), 0755);
    lock_ = zorvik::FileLock(
        zorvik::UniqueFd(::open((domain_dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
    if (lock_.valid()) (void)lock_.lock();
  }
  bool ok() const { return lock_.valid(); }

 private:
  zorvik::FileLock lock_;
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
    std::fprintf(stderr, "launchctl: state folder %s is not usable\n",
                 zorvik_core::platform::standins::state_dir().c_str());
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

// A fresh job folder and the job's supervisor.
bool load_job(const std::string& path, const JobSpec& job) {
  std::error_code ec;
  fs::remove_all(job_dir(job.label), ec);
  if (auto made = zorvik::create_dirs(job_dir(job.label), 0755); !made) {
    std::fprintf(stderr, "%s\n", made.error().render().c_str());
    return false;
  }
  (void)zorvik::write_file_atomic(job_dir(job.label) / kPlistFile, fs::absolute(path).string(), 0644);
  if (auto started = spawn_supervisor(job); !started) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), started.error().render().c_str());
    return false;
  }
  return true;
}

// Ends the supervisor (which ends the job first) and forgets the job.
void unload_job(const std::string& label, pid_t supervisor) {
  ::kill(supervisor, SIGTERM);
  wait_until([&] { return !alive(supervisor) || !fs::exists(job_dir(label) / kSupervisorPidFile); },
             std::chrono::seconds(15));
  std::error_code ec;
  fs::remove_all(job_dir(label), ec);
}

int do_load(const std::vector<std::string>& args) {
  return for_each_job("load", args, [](const std::string& path, const auto& job) {
    if (supervisor_of(job.label)) {
      std::fprintf(stderr, "%s: service already loaded\n", path.c_str());
      return true;
    }
    return load_job(path, job);
  });
}

int do_unload(const std::vector<std::string>& args) {
  return for_each_job("unload", args, [](const std::string& path, const auto& job) {
    auto sup = supervisor_of(job.label);
    if (!sup) {
      std::fprintf(stderr, "%s: Could not find specified service\n", path.c_str());
      return false;
    }
    unload_job(job.label, *sup);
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

// "gui/<uid>" and, with `with_label`, "/<label>" after it. The caller may
// name only its own GUI domain (root any); the domain becomes this run's.
struct Target {
  std::string uid;
  std::string label;
};

std::optional<Target> gui_target(const std::string& text, bool with_label, int& rc) {
  rc = 64;
  if (!text.starts_with("gui/")) {
    std::fprintf(stderr, "Unrecognized target specifier: %s\n", text.c_str());
    return std::nullopt;
  }
  std::string rest = text.substr(4);
  Target t;
  auto slash = rest.find('/');
  t.uid = rest.substr(0, slash);
  if (slash != std::string::npos) t.label = rest.substr(slash + 1);
  const bool digits = !t.uid.empty() && t.uid.size() <= 10 &&
                      std::all_of(t.uid.begin(), t.uid.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool label_ok =
      with_label ? !t.label.empty() && t.label.find('/') == std::string::npos && t.label != "." && t.label != ".."
                 : slash == std::string::npos;
  if (!digits || !label_ok) {
    std::fprintf(stderr, "Unrecognized target specifier: %s\n", text.c_str());
    return std::nullopt;
  }
  if (::geteuid() != 0 && std::stoull(t.uid) != ::geteuid()) {
    std::fprintf(stderr, "Operation not permitted for domain %s\n", text.c_str());
    rc = 1;
    return std::nullopt;
  }
  use_domain("gui-" + t.uid);
  rc = 0;
  return t;
}

// Appends "<verb> <arguments>" to the domain's calls.log, so that a caller
// can be shown to have asked for a change (or not) whatever its effect.
void note_call(const std::string& verb, const std::vector<std::string>& args) {
  if (!zorvik_core::platform::standins::ensure_state_dir() || !zorvik::create_dirs(domain_dir(), 0755)) return;
  std::string line = verb;
  for (const auto& a : args) line += " " + a;
  line += "\n";
  const int fd =
      ::open((domain_dir() / "calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

int not_found(const Target& t) {
  std::fprintf(stderr, "Could not find service \"%s\" in domain for user gui: %s\n", t.label.c_str(), t.uid.c_str());
  return 113;
}

int do_bootstrap(const std::vector<std::string>& args) {
  int rc = 64;
  if (args.size() < 2) {
    std::fprintf(stderr, "Usage: launchctl bootstrap gui/<uid> <paths...>\n");
    return rc;
  }
  if (!gui_target(args[0], false, rc)) return rc;
  note_call("bootstrap", args);
  // Already loaded is an error here, as it is for launchd.
  return for_each_job("bootstrap", {args.begin() + 1, args.end()},
                      [&](const std::string& path, const auto& job) {
                        if (supervisor_of(job.label)) {
                          std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
                          rc = 5;
                          return false;
                        }
                        return load_job(path, job);
                      }) == 0
             ? 0
             : std::max(rc, 1);
}

int do_bootout(const std::vector<std::string>& args) {
  int rc = 64;
  if (args.empty()) {
    std::fprintf(stderr, "Usage: launchctl bootout gui/<uid>[/<label>] [<paths...>]\n");
    return rc;
  }
  std::vector<std::string> labels;
  const bool by_label = args.size() == 1;
  auto target = gui_target(args[0], by_label, rc);
  if (!target) return rc;
  note_call("bootout", args);
  if (by_label) {
    labels.push_back(target->label);
  } else {
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto job = read_job(args[i]);
      if (!job) {
        std::fprintf(stderr, "%s\n", job.error().render().c_str());
        return 5;
      }
      labels.push_back(job->label);
    }
  }
  DomainLock lock;
  if (!lock.ok()) return 1;
  for (const auto& label : labels) {
    auto sup = supervisor_of(label);
    if (!sup) {
      std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
      return 3;
    }
    unload_job(label, *sup);
  }
  return 0;
}

int do_kickstart(const std::vector<std::string>& args) {
  bool kill_first = false, print_pid = false;
  std::vector<std::string> rest;
  for (const auto& a : args) {
    if (a == "-k")
      kill_first = true;
    else if (a == "-p")
      print_pid = true;
    else
      rest.push_back(a);
  }
  int rc = 64;
  if (rest.size() != 1) {
    std::fprintf(stderr, "Usage: launchctl kickstart [-k] [-p] gui/<uid>/<label>\n");
    return rc;
  }
  auto target = gui_target(rest[0], true, rc);
  if (!target) return rc;
  note_call("kickstart", args);
  auto sup = supervisor_of(target->label);
  if (!sup) return not_found(*target);
  const fs::path dir = job_dir(target->label);
  if (kill_first && fs::exists(dir / kPidFile)) {
    ::kill(*sup, SIGUSR2);
    wait_until([&] { return !fs::exists(dir / kPidFile); }, std::chrono::seconds(10));
  }
  if (!fs::exists(dir / kPidFile)) {
    long long before = read_number(dir / kLaunchesFile).value_or(0);
    ::kill(*sup, SIGUSR1);
    wait_until([&] { return read_number(dir / kLaunchesFile).value_or(0) > before; }, std::chrono::seconds(5));
  }
  if (print_pid) {
    if (auto pid = read_pid(dir / kPidFile)) std::printf("service spawned with pid: %d\n", static_cast<int>(*pid));
  }
  return 0;
}

int do_print(const std::vector<std::string>& args) {
  int rc = 64;
  if (args.size() != 1) {
    std::fprintf(stderr, "Usage: launchctl print gui/<uid>/<label>\n");
    return rc;
  }
  auto target = gui_target(args[0], true, rc);
  if (!target) return rc;
  if (!supervisor_of(target->label)) return not_found(*target);
  const fs::path dir = job_dir(target->label);
  auto plist = zorvik::read_file(dir / kPlistFile).value_or("");
  auto job = read_job(plist);
  // 0: not running (a pid file whose process has gone counts as none).
  const pid_t running = read_pid(dir / kPidFile).transform([](pid_t p) { return alive(p) ? p : 0; }).value_or(0);
  std::printf("%s = {\n", args[0].c_str());
  std::printf("\tactive count = %d\n", running != 0 ? 1 : 0);
  std::printf("\tpath = %s\n", plist.c_str());
  std::printf("\ttype = LaunchAgent\n");
  std::printf("\tstate = %s\n\n", running != 0 ? "running" : "not running");
  if (job) {
    std::printf("\tprogram = %s\n", job->program_arguments.front().c_str());
    std::printf("\targuments = {\n");
    for (const auto& a : job->program_arguments) std::printf("\t\t%s\n", a.c_str());
    std::printf("\t}\n\n");
    if (job->working_directory) std::printf("\tworking directory = %s\n\n", job->working_directory->c_str());
  }
  std::printf("\truns = %lld\n", read_number(dir / kLaunchesFile).value_or(0));
  if (running != 0) std::printf("\tpid = %d\n", static_cast<int>(running));
  if (auto last = read_number(dir / kLastExitFile))
    std::printf("\tlast exit code = %lld\n", *last);
  else
    std::printf("\tlast exit code = (never exited)\n");
  std::printf("}\n");
  return 0;
}

// setenv, getenv and unsetenv act on the caller's own GUI domain, whose
// jobs get the variables at their next launch.
constexpr std::size_t kValueLimit = 4096;

int domain_environment(const std::string& verb, const std::vector<std::string>& args) {
  const std::size_t want = verb == "setenv" ? 2 : 1;
  if (args.size() != want) {
    std::fprintf(stderr, "Usage: launchctl %s <name>%s\n", verb.c_str(), want == 2 ? " <value>" : "");
    return 64;
  }
  const std::string& name = args[0];
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    std::fprintf(stderr, "launchctl %s: invalid variable name\n", verb.c_str());
    return 1;
  }
  if (want == 2 && args[1].size() > kValueLimit) {
    std::fprintf(stderr, "launchctl setenv: the value of %s is longer than %zu bytes\n", name.c_str(), kValueLimit);
    return 1;
  }
  use_domain("gui-" + std::to_string(::geteuid()));
  DomainLock lock;
  if (!lock.ok()) {
    std::fprintf(stderr, "launchctl: state folder %s is not usable\n",
                 zorvik_core::platform::standins::state_dir().c_str());
    return 1;
  }
  auto env = read_domain_environment();
  if (!env) {
    std::fprintf(stderr, "launchctl %s: %s\n", verb.c_str(), env.error().render().c_str());
    return 1;
  }
  if (verb == "getenv") {
    if (auto it = env->find(name); it != env->end()) std::printf("%s\n", it->second.c_str());
    return 0;
  }
  if (verb == "setenv")
    (*env)[name] = args[1];
  else if (env->erase(name) == 0)
    return 0;
  if (auto written = write_domain_environment(*env); !written) {
    std::fprintf(stderr, "launchctl %s: %s\n", verb.c_str(), written.error().render().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "Usage: launchctl "
                 "<load|unload|start|stop|list|bootstrap|bootout|kickstart|print|setenv|getenv|unsetenv> ...\n");
    return 64;
  }
  std::string verb = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "load") return do_load(args);
  if (verb == "unload") return do_unload(args);
  if (verb == "start" || verb == "stop") return do_start_stop(verb, args);
  if (verb == "list") return do_list(args);
  if (verb == "bootstrap") return do_bootstrap(args);
  if (verb == "bootout") return do_bootout(args);
  if (verb == "kickstart") return do_kickstart(args);
  if (verb == "print") return do_print(args);
  if (verb == "setenv" || verb == "getenv" || verb == "unsetenv") return domain_environment(verb, args);
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", verb.c_str());
  return 64;
}
