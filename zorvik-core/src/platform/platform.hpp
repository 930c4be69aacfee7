#pragma once
// The agent's one road to the host operating system: three folders and seven
// small services. Implementations keep no mutable state and may be shared
// between threads freely.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::platform {

using zorvik::Result;
using zorvik::Status;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Status install(std::string_view name, std::string_view program, const std::vector<std::string>& args) = 0;
  virtual Status uninstall(std::string_view name) = 0;
  virtual Status start(std::string_view name) = 0;
  virtual Status stop(std::string_view name) = 0;
  virtual Result<std::string> status(std::string_view name) = 0;
  virtual Status request_self_restart(std::string_view name) { return start(name); }
};

class DeviceInventory {
 public:
  virtual ~DeviceInventory() = default;
  // A JSON object of text members.
  virtual nlohmann::json snapshot() = 0;
};

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  virtual std::vector<std::string> sessions() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual Result<std::string> run(std::string_view program, const std::vector<std::string>& args) = 0;
};

class DeviceController {
 public:
  virtual ~DeviceController() = default;
  // Compact JSON object text.
  virtual Result<std::string> execute(std::string_view action, std::string_view payload) = 0;
};

class AppReporter {
 public:
  virtual ~AppReporter() = default;
  virtual std::vector<std::string> installed_apps() = 0;
};

class IpcBridge {
 public:
  virtual ~IpcBridge() = default;
  // Compact JSON object text.
  virtual Result<std::string> send(std::string_view channel, std::string_view payload) = 0;
};

class PlatformAdapter {
 public:
  virtual ~PlatformAdapter() = default;
  virtual std::string os() const = 0;
  virtual std::string config_dir() const = 0;
  virtual std::string data_dir() const = 0;
  virtual std::string temp_dir() const = 0;
  virtual std::shared_ptr<ServiceManager> service_manager() const = 0;
  virtual std::shared_ptr<DeviceInventory> device_inventory() const = 0;
  virtual std::shared_ptr<SessionManager> session_manager() const = 0;
  virtual std::shared_ptr<ProcessLauncher> process_launcher() const = 0;
  virtual std::shared_ptr<DeviceController> device_controller() const = 0;
  virtual std::shared_ptr<AppReporter> app_reporter() const = 0;
  virtual std::shared_ptr<IpcBridge> ipc_bridge() const = 0;
};

}  // namespace zorvik_core::platform
