#pragma once
// A launchd job as read from its property list, and where its state lives.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zorvik_standin::launchd {

struct JobSpec {
  std::string label;
  std::vector<std::string> program_arguments;  // [0] is the program
  bool run_at_load = false;
  bool keep_alive = false;
  int throttle_interval = 10;  // seconds between launches of a kept-alive job
  std::map<std::string, std::string> environment;
  std::optional<std::string> working_directory;
  std::optional<mode_t> umask;
  std::optional<std::string> standard_out_path;
  std::optional<std::string> standard_error_path;
  // Seconds between the launches of a job that is started on a timer.
  std::optional<int> start_interval;
};

// Reads a job from an XML or binary property list.
zorvik::Result<JobSpec> read_job(const std::filesystem::path& plist);

// The domain this run acts on: "system" unless set, or "gui-<uid>" for a
// user's GUI domain. Its jobs live in <state>/launchd/<domain>/<label>/.
void use_domain(const std::string& name);
std::filesystem::path domain_dir();
std::filesystem::path job_dir(const std::string& label);

// Files of a job folder.
inline constexpr const char* kSupervisorPidFile = "supervisor.pid";
inline constexpr const char* kPidFile = "pid";
inline constexpr const char* kLastExitFile = "last_exit";
inline constexpr const char* kLaunchesFile = "launches";
// The property list a job was bootstrapped from.
inline constexpr const char* kPlistFile = "plist";

// The variables `launchctl setenv` keeps for a GUI domain, which its jobs
// get beside PATH: <domain>/environment, owner-only, each entry
// "<name>=<value>" ended by a NUL byte.
inline constexpr const char* kEnvironmentFile = "environment";
using Environment = std::map<std::string, std::string>;
// Whether this run acts on a GUI domain.
bool gui_domain();
// The domain's variables: empty when none were set; an error when the file
// is a link, not the caller's owner-only regular file, or does not read.
zorvik::Result<Environment> read_domain_environment();
zorvik::Status write_domain_environment(const Environment& environment);

std::optional<pid_t> read_pid(const std::filesystem::path& file);
std::optional<long long> read_number(const std::filesystem::path& file);
// The process exists and is not a zombie.
bool alive(pid_t pid);

}  // namespace zorvik_standin::launchd
