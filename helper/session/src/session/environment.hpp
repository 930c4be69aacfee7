#pragma once
// Everything a command reaches outside itself goes through one
// LumbraEnvironment: the home folder, the user, the clock and waits, the
// network, outside programs, the JSON-line output, standard input and a few
// platform actions. Production builds it once per process; checks of the
// commands build one from substitutes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/line_output.hpp"
#include "session/network.hpp"
#include "session/release.hpp"
#include "session/request.hpp"
#include "support/process.hpp"

namespace zorvik::lumbra {

struct Identity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

using RunFunction =
    std::function<ProcessOutput(const std::string& executable, const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& environment, double timeout,
                                const std::optional<std::string>& workingDirectory)>;

// The members in their declared order. A substitute built without the last
// three gets a `detach` that does nothing, an `openInChrome` that answers
// false and a `machineID` that answers nothing.
struct LumbraEnvironment {
  // The user's home folder: the install root, LaunchAgents and the Chrome
  // folders are found under it.
  std::filesystem::path home;
  // The user the helper acts for (the process's real ids).
  Identity identity;
  std::function<std::chrono::system_clock::time_point()> now;
  // Every wait of the helper, in seconds.
  std::function<void(double)> sleep;
  std::shared_ptr<HTTPClient> http;
  std::shared_ptr<ResourceClient> resources;
  RunFunction run;
  // "arm64", "amd64" or "unknown".
  std::string architecture;
  // Whether this process may install or update the app and its runtime.
  bool allowApply = true;
  // How long a freshly started agent must stay up, in seconds.
  double livenessWindow = 2.0;
  // The largest random delay before a periodic update, in seconds.
  double jitterMax = 120.0;
  // Uniform in [0, 1).
  std::function<double()> randomUnit;
  std::shared_ptr<LineOutput> output;
  std::shared_ptr<ByteSource> stdin;
  // The running helper's absolute path.
  std::string helperPath;
  // The desktop app's executable, started at login.
  std::optional<std::string> appExecutable;
  // Existence test that follows symbolic links.
  std::function<bool(const std::string&)> fileExists;
  // The release feed's verifier; may throw.
  std::function<ReleaseVerifier()> verifier;
  // The environment the helper was started with.
  std::map<std::string, std::string> inheritedEnvironment;
  // Starts a program that outlives the helper.
  std::function<void(const std::string&, const std::vector<std::string>&)> detach =
      [](const std::string&, const std::vector<std::string>&) {};
  // Opens a page in Google Chrome; true when that was done.
  std::function<bool(const std::string&)> openInChrome = [](const std::string&) { return false; };
  // The hardware identifier behind the machine fingerprint.
  std::function<std::optional<std::string>()> machineID = [] { return std::optional<std::string>(); };

  // The process's own world. Reads the helper's path once, from the kernel.
  static LumbraEnvironment production();
};

// Whether `text` is a URL with a scheme: a scheme (a letter, then letters,
// digits, "+", "-" or "."), ":", and only characters a URL may hold.
bool isURLWithScheme(const std::string& text);

// Opens `url` with the Chrome found under `home`, through the platform's
// `open` tool (`-a <Chrome> <url>`), run by `run` with a 30 s limit; true
// when the tool succeeded.
bool openURLInChrome(const std::filesystem::path& home, const std::function<bool(const std::string&)>& exists,
                     const RunFunction& run, const std::map<std::string, std::string>& inherited,
                     const std::string& url);

}  // namespace zorvik::lumbra
