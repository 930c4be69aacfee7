#pragma once
// System-wide launchd jobs (LaunchDaemons): a property list in the daemons
// folder, driven with launchctl.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace zorvik_core::platform {

inline constexpr std::string_view kLaunchDaemonsDir = "/Library/LaunchDaemons";

struct LaunchDaemonPaths {
  std::string label;
  std::filesystem::path plist_path;
};

// Trimmed name -> label ("com.zorvik." + name unless it holds a dot) and
// "<daemons dir>/<label>.plist"; fails with `invalid service name "..."`.
Result<LaunchDaemonPaths> darwin_launch_daemon_paths(std::string_view name,
                                                     const std::filesystem::path& daemons_dir = kLaunchDaemonsDir);

// XML text escaping, "&" first; the apostrophe only with `apostrophe`.
std::string xml_escape(std::string_view text, bool apostrophe = true);

// The exact property list text that install writes.
std::string launch_daemon_plist(std::string_view label, std::string_view program, const std::vector<std::string>& args);

class DarwinServiceManager : public ServiceManager {
 public:
  // The daemons folder is fixed in production; tests give a private one.
  explicit DarwinServiceManager(std::filesystem::path daemons_dir = std::filesystem::path(kLaunchDaemonsDir))
      : daemons_dir_(std::move(daemons_dir)) {}

  Status install(std::string_view name, std::string_view program, const std::vector<std::string>& args) override;
  Status uninstall(std::string_view name) override;
  Status start(std::string_view name) override;
  Status stop(std::string_view name) override;
  // "running" when launchctl list shows the exact label with a PID, else "not-found".
  Result<std::string> status(std::string_view name) override;

 private:
  std::filesystem::path daemons_dir_;
};

}  // namespace zorvik_core::platform
