#pragma once
// The "service-runtime" module: the cloud starts, stops, restarts and queries
// one operating-system service through control messages, and sees the
// service's state on every connect and after each accepted message.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "runtime/module.hpp"

namespace zorvik_core::platform {
class PlatformAdapter;
}

namespace zorvik_agent {

inline constexpr std::string_view kServiceRuntimeModule = "service-runtime";
inline constexpr std::string_view kDefaultServiceName = "zorvik";

struct ServiceRuntimeConfig {
  std::string service_name;
};

// The profile's "service-runtime" section (absent: empty settings).
zorvik::Result<ServiceRuntimeConfig> decode_service_runtime_config(const zorvik_core::Profile& profile);
// `service_name` untrimmed when it is not blank, else "zorvik".
std::string effective_service_name(const ServiceRuntimeConfig& config);

// Compact JSON, members in name order.
std::string service_status_report(std::string_view os, std::string_view service, std::string_view status);
std::string service_error_report(std::string_view os, std::string_view service, std::string_view error);

// Runs one control action ("start", "stop", "restart", "status" or empty)
// through the platform's service manager and returns the report to publish.
std::string run_service_action(zorvik_core::platform::PlatformAdapter& platform, std::string_view service,
                               std::string_view action);

class ServiceRuntimeModule final : public zorvik_core::runtime::Module {
 public:
  ServiceRuntimeModule();
  ~ServiceRuntimeModule() override;

  std::string name() const override { return std::string(kServiceRuntimeModule); }
  zorvik::Status init(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status start(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status stop(zorvik_core::ModuleContext& ctx) override;
  zorvik::Result<bool> validate_managed_profile(const zorvik_core::Profile& candidate,
                                                const zorvik_core::runtime::ConfigProvenance& provenance) override;
  zorvik::Result<bool> apply_managed_profile(zorvik_core::ModuleContext& ctx, const zorvik_core::Profile& candidate,
                                             const zorvik_core::runtime::ConfigProvenance& provenance,
                                             const zorvik_core::runtime::DetailReporter& reporter) override;

  const std::string& service_name() const { return service_name_; }
  const std::string& control_topic() const { return control_topic_; }
  const std::string& status_topic() const { return status_topic_; }

  // Service-manager calls run on one worker thread, in arrival order, so a
  // slow service tool never holds up the transport's message dispatch.
  class Worker;

 private:
  std::string service_name_;
  std::string control_topic_;
  std::string status_topic_;
  std::shared_ptr<Worker> worker_;
};

class ServiceRuntimeModuleFactory final : public zorvik_core::runtime::ModuleFactory {
 public:
  zorvik::Result<std::unique_ptr<zorvik_core::runtime::Module>> build(
      const zorvik_core::Profile& profile) const override;
  // The "service-runtime" section must decode (an absent one is fine).
  zorvik::Status validate_managed(const zorvik_core::Profile& candidate) const override;
  zorvik::Status decode_init_sections(const zorvik_core::Profile& profile) const override;
};

}  // namespace zorvik_agent
