#include "install/launchd_jobs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>

#include "common/text.hpp"
#include "install/browser_broker.hpp"
#include "install/install_layout.hpp"
#include "platform/launchd_service_manager.hpp"
#include "platform/linux/host_tools.hpp"
#include "session/build_settings.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

constexpr double kLaunchctlLimit = 15.0;

std::string label(std::string_view suffix) {
  return std::string(build::bundleIdentifier()) + std::string(suffix);
}

[[noreturn]] void unsafePath(const char* message) {
  throw LumbraFailure("UNSAFE_PATH", message);
}

// The job files keep an apostrophe as it is.
std::string escaped(std::string_view text) {
  return zorvik_core::platform::xml_escape(text, false);
}

std::string integerLine(std::string_view key, std::int64_t value) {
  return "<key>" + std::string(key) + "</key><integer>" + std::to_string(value) + "</integer>\n";
}

std::string domain(const LumbraEnvironment& env) {
  return "gui/" + std::to_string(env.identity.uid);
}

// launchctl gets a fixed environment; on this system the stand-in also
// needs to know where its state lives.
std::map<std::string, std::string> launchctlEnvironment(const LumbraEnvironment& env) {
  std::map<std::string, std::string> environment{{"PATH", "/bin:/usr/bin"}};
  if (auto it = env.inheritedEnvironment.find("ZORVIK_STANDIN_STATE_DIR"); it != env.inheritedEnvironment.end())
    environment.emplace(it->first, it->second);
  return environment;
}

ProcessOutput launchctl(const LumbraEnvironment& env, const std::vector<std::string>& arguments) {
  const auto tool = zorvik_core::platform::host_tools::tool("launchctl");
  return env.run(tool.path.string(), arguments, launchctlEnvironment(env), kLaunchctlLimit, std::nullopt);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::string serviceTarget(const LumbraEnvironment& env, const std::string& label) {
  return domain(env) + "/" + label;
}

namespace AgentLabel {
const std::string& agent() {
  static const std::string text = label(".agent");
  return text;
}
const std::string& menubar() {
  static const std::string text = label(".menubar");
  return text;
}
const std::string& updater() {
  static const std::string text = label(".updater");
  return text;
}
const std::string& browser() {
  static const std::string text = label(".browser");
  return text;
}
}  // namespace AgentLabel

fs::path plistPath(const LumbraEnvironment& env, const std::string& label) {
  return env.home / "Library" / "LaunchAgents" / (label + ".plist");
}

std::string controlPlistText(const std::string& label, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& environment, bool runAtLoad,
                             std::optional<std::int64_t> interval, std::optional<std::int64_t> umask, bool keepAlive,
                             const std::optional<std::string>& workingDirectory, std::optional<std::int64_t> throttle) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
  xml += "<key>Label</key><string>" + escaped(label) + "</string>\n";
  xml += "<key>AssociatedBundleIdentifiers</key><array><string>" + escaped(build::bundleIdentifier()) +
         "</string></array>\n";
  xml += "<key>ProgramArguments</key><array>\n";
  for (const auto& argument : arguments) xml += "<string>" + escaped(argument) + "</string>\n";
  xml += "</array>\n";
  if (!environment.empty()) {
    xml += "<key>EnvironmentVariables</key><dict>\n";
    for (const auto& [name, value] : environment)
      xml += "<key>" + escaped(name) + "</key><string>" + escaped(value) + "</string>\n";
    xml += "</dict>\n";
  }
  if (workingDirectory) xml += "<key>WorkingDirectory</key><string>" + escaped(*workingDirectory) + "</string>\n";
  xml += std::string("<key>RunAtLoad</key><") + (runAtLoad ? "true" : "false") + "/>\n";
  xml += std::string("<key>KeepAlive</key><") + (keepAlive ? "true" : "false") + "/>\n";
  if (umask) xml += integerLine("Umask", *umask);
  if (throttle) xml += integerLine("ThrottleInterval", *throttle);
  if (interval) xml += integerLine("StartInterval", *interval);
  xml += "</dict></plist>\n";
  return xml;
}

void writeControlPlist(const LumbraEnvironment& env, const std::string& label,
                       const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                       bool runAtLoad, std::optional<std::int64_t> interval, std::optional<std::int64_t> umask,
                       bool keepAlive, const std::optional<std::string>& workingDirectory,
                       std::optional<std::int64_t> throttle) {
  const fs::path dir = env.home / "Library" / "LaunchAgents";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    rejectSymlinkComponents((env.home / "Library").string(), false);
    // The mode is set apart from mkdir so that the umask does not narrow it.
    if (::mkdir(dir.c_str(), 0755) != 0 || ::chmod(dir.c_str(), 0755) != 0)
      unsafePath("Could not create LaunchAgents. Nothing else was changed.");
  }
  st = fileStat(dir);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    unsafePath("LaunchAgents is unsafe. The plist was not written.");
  // The label must stay one file name inside the folder.
  if (label.empty() || label.find('/') != std::string::npos || label.find('\0') != std::string::npos)
    unsafePath("Refusing to write an unexpected launchd label.");
  const fs::path path = dir.string() + "/" + label + ".plist";
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    unsafePath("Refusing to replace a symlinked launchd plist.");
  writeAtomic(path,
              controlPlistText(label, arguments, environment, runAtLoad, interval, umask, keepAlive, workingDirectory,
                               throttle),
              0644);
}

void requireService(const LumbraEnvironment& env, const std::vector<std::string>& arguments, bool missingOK,
                    const std::string& label) {
  const auto out = launchctl(env, arguments);
  if (out.timedOut)
    throw LumbraFailure("START_FAILED", "The service command timed out. The requested change was not applied.", true);
  if (out.status == 0) return;
  if (missingOK && probeService(env, label).state == "stopped") return;
  throw LumbraFailure("START_FAILED", "The service command failed. The requested change was not applied.", true);
}

void reloadService(const LumbraEnvironment& env, const std::string& label) {
  requireService(env, {"bootout", serviceTarget(env, label)}, true, label);
  for (int probe = 0; probe < 20; ++probe) {
    if (probeService(env, label).state == "stopped") break;
    env.sleep(0.25);
  }
  const std::vector<std::string> bootstrap{"bootstrap", domain(env), plistPath(env, label).string()};
  try {
    requireService(env, bootstrap, false, label);
  } catch (...) {
    env.sleep(1.0);
    requireService(env, bootstrap, false, label);
  }
}

AgentProbe probeService(const LumbraEnvironment& env, const std::string& label) noexcept {
  try {
    const auto out = launchctl(env, {"print", serviceTarget(env, label)});
    if (out.timedOut) return {"unknown", std::nullopt};
    if (out.status != 0) return {"stopped", std::nullopt};
    return parseLaunchctlProbe(zorvik::is_valid_utf8(out.stdout) ? out.stdout : std::string());
  } catch (...) {
    return {"unknown", std::nullopt};
  }
}

AgentProbe parseLaunchctlProbe(const std::string& text) {
  std::optional<bool> running;  // from the first state line only
  std::optional<std::int64_t> pid;
  bool anyLine = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    anyLine = true;
    line = trimmed(line);
    if (line.starts_with("pid = ")) {
      if (auto value = decimal(trimmed(line.substr(6))); value && *value >= 1) pid = *value;
    } else if (line.starts_with("state = ") && !running) {
      running = trimmed(line.substr(8)) == "running";
    }
  }
  if (!anyLine || !running || !*running) return {"stopped", std::nullopt};
  if (pid) return {"running", pid};
  return {"unknown", std::nullopt};
}

void removeOwnedPlist(const LumbraEnvironment& env, const std::string& label) {
  const fs::path path = plistPath(env, label);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  st = fileStat(path);
  if (S_ISLNK(st.st_mode)) unsafePath("Refusing to remove a symlinked launchd plist.");
  fs::remove(path);
}

AgentHalt haltAgent(const LumbraEnvironment& env) noexcept {
  try {
    const auto out = launchctl(env, {"bootout", serviceTarget(env, AgentLabel::agent())});
    if (out.timedOut) return AgentHalt::unknown;
  } catch (...) {
    return AgentHalt::unknown;
  }
  const auto probe = probeService(env, AgentLabel::agent());
  if (probe.state == "stopped") return AgentHalt::stopped;
  if (probe.state == "running") return AgentHalt::stillRunning;
  return AgentHalt::unknown;
}

void retireJob(const LumbraEnvironment& env, const std::string& label, bool leaveRunning) {
  if (!leaveRunning || probeService(env, label).state != "running")
    requireService(env, {"bootout", serviceTarget(env, label)}, true, label);
  removeOwnedPlist(env, label);
}

void retireOwnedJobs(const LumbraEnvironment& env) {
  stopBrowserBroker(env);
  removeOwnedPlist(env, AgentLabel::agent());
  retireJob(env, AgentLabel::updater(), false);
  // A running desktop app stays up; it only no longer starts at login.
  retireJob(env, AgentLabel::menubar(), true);
}

}  // namespace zorvik::lumbra
