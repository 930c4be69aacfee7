#pragma once
// What every module call gets from the runtime: the resolved settings, the
// effective profile, the security policy, the event bus, and shared handles of
// the module storage and the platform adapter.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/connection.hpp"
#include "config/profile.hpp"

namespace zorvik_core {

namespace transport {
class Transport;
}
namespace datatransport {
class DataTransport;
}
namespace security {
struct SecurityPolicy;
}
namespace runtime {
class EventBus;
class Storage;
}  // namespace runtime
namespace platform {
class PlatformAdapter;
}

// The runtime's resolved settings, as modules read them.
struct RuntimeConfig {
  std::filesystem::path profile_path;
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::filesystem::path tmp_dir;
  std::string device_id;
  std::string root_topic;
  ConnectionConfig connection;
  // The guarded transport.
  std::shared_ptr<transport::Transport> transport;
  std::shared_ptr<datatransport::DataTransport> data_transport;
  // Every registered module, in byte order.
  std::vector<std::string> module_names;
};

// The topic namespace of a first topic part; a part not in the table is its own.
std::string_view topic_namespace(std::string_view first_part);

// root + "/" + namespace of the first part + "/" + each further part; the root
// alone without parts. Parts are used as given.
std::string module_topic(std::string_view root_topic, const std::vector<std::string_view>& parts);

// Built for one module call; the references point into the runtime.
class ModuleContext {
 public:
  ModuleContext(const RuntimeConfig& config, const Profile& profile, const security::SecurityPolicy& security,
                const runtime::EventBus& events, std::shared_ptr<runtime::Storage> storage,
                std::shared_ptr<platform::PlatformAdapter> platform)
      : config_(config),
        profile_(profile),
        security_(security),
        events_(events),
        storage_(std::move(storage)),
        platform_(std::move(platform)) {}

  const RuntimeConfig& config() const { return config_; }
  const Profile& profile() const { return profile_; }
  const security::SecurityPolicy& security() const { return security_; }
  const runtime::EventBus& events() const { return events_; }
  // New shared handles.
  std::shared_ptr<runtime::Storage> storage() const { return storage_; }
  std::shared_ptr<platform::PlatformAdapter> platform() const { return platform_; }
  const std::shared_ptr<transport::Transport>& transport() const { return config_.transport; }

  std::string topic(std::initializer_list<std::string_view> parts) const;
  std::string topic(const std::vector<std::string_view>& parts) const;

 private:
  const RuntimeConfig& config_;
  const Profile& profile_;
  const security::SecurityPolicy& security_;
  const runtime::EventBus& events_;
  std::shared_ptr<runtime::Storage> storage_;
  std::shared_ptr<platform::PlatformAdapter> platform_;
};

}  // namespace zorvik_core
