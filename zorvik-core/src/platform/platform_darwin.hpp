#pragma once
// The macOS platform adapter: three folders and the stateless services.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace zorvik_core::platform {

class DarwinPlatform : public PlatformAdapter {
 public:
  // Missing folders are filled in: data from HOME ("Library/Application
  // Support/zorvik"), else the temporary folder's "zorvik-data"; config is
  // data/config; temp is the system temporary folder. Nothing is created.
  static DarwinPlatform create(std::optional<std::filesystem::path> data_dir = std::nullopt,
                               std::optional<std::filesystem::path> config_dir = std::nullopt,
                               std::optional<std::filesystem::path> temp_dir = std::nullopt);

  std::string os() const override { return "darwin"; }
  std::string config_dir() const override { return config_dir_; }
  std::string data_dir() const override { return data_dir_; }
  std::string temp_dir() const override { return temp_dir_; }
  std::shared_ptr<ServiceManager> service_manager() const override;
  std::shared_ptr<DeviceInventory> device_inventory() const override;
  std::shared_ptr<SessionManager> session_manager() const override;
  std::shared_ptr<ProcessLauncher> process_launcher() const override;
  std::shared_ptr<DeviceController> device_controller() const override;
  std::shared_ptr<AppReporter> app_reporter() const override;
  std::shared_ptr<IpcBridge> ipc_bridge() const override;

 private:
  DarwinPlatform() = default;
  std::string config_dir_;
  std::string data_dir_;
  std::string temp_dir_;
};

}  // namespace zorvik_core::platform
