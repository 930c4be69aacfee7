#pragma once
// The small stateless device services of the macOS adapter.

#include <filesystem>

#include "platform/platform.hpp"

namespace zorvik_core::platform {

class DarwinDeviceController : public DeviceController {
 public:
  Result<std::string> execute(std::string_view action, std::string_view payload) override;
};

class DarwinDeviceInventory : public DeviceInventory {
 public:
  nlohmann::json snapshot() override;
};

class DarwinSessionManager : public SessionManager {
 public:
  std::vector<std::string> sessions() override;
};

class DarwinProcessLauncher : public ProcessLauncher {
 public:
  Result<std::string> run(std::string_view program, const std::vector<std::string>& args) override;
};

class DarwinAppReporter : public AppReporter {
 public:
  explicit DarwinAppReporter(std::filesystem::path apps_dir = "/Applications") : apps_dir_(std::move(apps_dir)) {}
  std::vector<std::string> installed_apps() override;

 private:
  std::filesystem::path apps_dir_;
};

class DarwinIpcBridge : public IpcBridge {
 public:
  Result<std::string> send(std::string_view channel, std::string_view payload) override;
};

}  // namespace zorvik_core::platform
