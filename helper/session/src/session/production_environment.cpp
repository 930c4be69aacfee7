// The production bindings of the environment.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/random.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/self_process.hpp"
#include "session/app_location.hpp"
#include "session/build_settings.hpp"
#include "session/environment.hpp"
#include "session/live_network_client.hpp"
#include "session/machine_fingerprint.hpp"
#include "support/architecture.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "support/sleep.hpp"

extern char** environ;

namespace zorvik::lumbra {

namespace {

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

double systemRandomUnit() {
  std::uint64_t bits = 0;
  if (!zorvik::fill_random(&bits, sizeof bits)) throw std::system_error(errno, std::generic_category(), "getrandom");
  return static_cast<double>(bits >> 11) * 0x1.0p-53;  // 53 random bits
}

// Test builds also trust the test CA, once the tests have written it.
std::shared_ptr<LiveNetworkClient> networkClient() {
#ifdef ZORVIK_LUMBRA_TEST_CA
  if (::access(ZORVIK_LUMBRA_TEST_CA, R_OK) == 0) return std::make_shared<LiveNetworkClient>(ZORVIK_LUMBRA_TEST_CA);
#endif
  return std::make_shared<LiveNetworkClient>();
}

}  // namespace

bool isURLWithScheme(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // What RFC 3986 allows in a URL, percent escapes included.
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  for (char c : text) {
    if (!alpha(c) && !digit(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool openURLInChrome(const std::filesystem::path& home, const std::function<bool(const std::string&)>& exists,
                     const RunFunction& run, const std::map<std::string, std::string>& inherited,
                     const std::string& url) {
  auto chrome = chromeApp(home, exists);
  if (!isURLWithScheme(url) || !chrome) return false;
  std::map<std::string, std::string> environment{{"PATH", "/bin:/usr/bin"}, {"HOME", home.string()}};
  // What the desktop's opener needs to reach the session, and where the
  // platform stand-ins keep their state.
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "ZORVIK_STANDIN_STATE_DIR"}) {
    if (auto it = inherited.find(name); it != inherited.end()) environment.emplace(name, it->second);
  }
  try {
    auto open = zorvik_core::platform::host_tools::tool("open");
    auto out = run(open.path.string(), {"-a", *chrome, url}, environment, 30.0, std::nullopt);
    return !out.timedOut && out.status == 0;
  } catch (...) {
    return false;
  }
}

LumbraEnvironment LumbraEnvironment::production() {
  LumbraEnvironment env;
  env.home = homeFolder();
  env.identity = Identity{static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())};
  env.now = [] { return std::chrono::system_clock::now(); };
  env.sleep = [](double seconds) { lumbra::sleep(seconds); };
  auto network = networkClient();
  env.http = network;
  env.resources = network;
  env.run = [](const std::string& executable, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment, double timeout,
               const std::optional<std::string>& workingDirectory) {
    return runProcess(executable, arguments, environment, timeout, workingDirectory);
  };
  env.architecture = nativeArchitecture();
  env.allowApply = true;
  env.livenessWindow = 2.0;
  env.jitterMax = 120.0;
  env.randomUnit = systemRandomUnit;
  env.output = std::make_shared<StandardLineOutput>();
  env.stdin = std::make_shared<HandleSource>(STDIN_FILENO);
  // From the kernel, never from argument zero: a link to the helper or a
  // caller's chosen argument zero does not move the bundle it lives in.
  if (auto exe = zorvik_core::platform::current_executable()) env.helperPath = exe->string();
  env.appExecutable = appExecutablePath(env.home, env.helperPath);
  env.fileExists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  env.verifier = [] { return releaseVerifier(build::releasePublicKey()); };
  env.inheritedEnvironment = processEnvironment();
  env.openInChrome = [home = env.home, exists = env.fileExists, run = env.run, inherited = env.inheritedEnvironment](
                         const std::string& url) { return openURLInChrome(home, exists, run, inherited, url); };
  env.detach = runDetached;
  env.machineID = [] { return MachineFingerprint::platformUUID(); };
  return env;
}

}  // namespace zorvik::lumbra
