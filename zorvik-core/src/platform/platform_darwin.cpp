#include "platform/platform_darwin.hpp"

#include "common/fs.hpp"
#include "platform/darwin_services.hpp"
#include "platform/launchd_service_manager.hpp"
#include "platform/process.hpp"

namespace zorvik_core::platform {

namespace fs = std::filesystem;

namespace {
fs::path system_temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

// One stateless instance of each service, shared by every adapter.
template <class T>
std::shared_ptr<T> instance() {
  static const auto one = std::make_shared<T>();
  return one;
}
}  // namespace

DarwinPlatform DarwinPlatform::create(std::optional<fs::path> data_dir, std::optional<fs::path> config_dir,
                                      std::optional<fs::path> temp_dir) {
  fs::path data;
  if (data_dir)
    data = *data_dir;
  else if (auto home = zorvik::env_text("HOME"))
    data = fs::path(*home) / "Library/Application Support/zorvik";
  else
    data = system_temp_dir() / "zorvik-data";
  fs::path config = config_dir ? *config_dir : data / "config";
  fs::path temp = temp_dir ? *temp_dir : system_temp_dir();
  DarwinPlatform p;
  p.config_dir_ = path_to_string(config);
  p.data_dir_ = path_to_string(data);
  p.temp_dir_ = path_to_string(temp);
  return p;
}

std::shared_ptr<ServiceManager> DarwinPlatform::service_manager() const {
  return instance<DarwinServiceManager>();
}
std::shared_ptr<DeviceInventory> DarwinPlatform::device_inventory() const {
  return instance<DarwinDeviceInventory>();
}
std::shared_ptr<SessionManager> DarwinPlatform::session_manager() const {
  return instance<DarwinSessionManager>();
}
std::shared_ptr<ProcessLauncher> DarwinPlatform::process_launcher() const {
  return instance<DarwinProcessLauncher>();
}
std::shared_ptr<DeviceController> DarwinPlatform::device_controller() const {
  return instance<DarwinDeviceController>();
}
std::shared_ptr<AppReporter> DarwinPlatform::app_reporter() const {
  return instance<DarwinAppReporter>();
}
std::shared_ptr<IpcBridge> DarwinPlatform::ipc_bridge() const {
  return instance<DarwinIpcBridge>();
}

}  // namespace zorvik_core::platform
