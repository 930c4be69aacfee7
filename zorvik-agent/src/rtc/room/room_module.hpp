#pragma once
// The RTC room module: answers the cloud's room commands on the control topic
// rtc/control/connect with the device's media capabilities, the module's
// sessions and connect refusals. It mints no access tokens, so it never holds
// a session; the screen-sharing joins come through the join service.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "runtime/module.hpp"

namespace zorvik_core::security {
struct SecurityPolicy;
}

namespace zorvik_agent::rtc {

inline constexpr std::string_view kRtcModule = "rtc";
inline constexpr std::string_view kLivekitRtcModule = "livekit-rtc";

struct StreamingConfig {
  std::string video_pipeline;
  std::string audio_pipeline;
  std::string video_codec;
  std::string audio_codec;
  bool auto_publish = false;
};

// The profile section "rtc".
struct RtcConfig {
  std::string livekit_url;
  std::string api_key;
  std::string api_secret;
  std::string api_key_env;
  std::string api_secret_env;
  std::string default_room;
  std::string token_duration;
  StreamingConfig streaming;
};

// The section as written (absent: all empty).
zorvik::Result<RtcConfig> decode_rtc_config(const zorvik_core::Profile& profile);

// The environment fallbacks (unless `managed`) and then the defaults.
RtcConfig effective_rtc_config(RtcConfig config, bool managed);

// What a connect request's `data` may set.
struct ConnectRequest {
  std::string room;
  std::string identity;
  bool publish_video = false;
  bool publish_audio = false;
};

// `gst-launch-1.0 --version` through the search path exits 0.
bool gstreamer_available();
// `system_profiler SPCameraDataType` exits 0 and prints something.
bool camera_available();

// The capabilities document for these settings and probe results.
zorvik::Json capabilities_document(const RtcConfig& config, bool expose_sensitive, bool gstreamer, bool camera);

class RtcModule final : public zorvik_core::runtime::Module {
 public:
  // Empty settings and topics, no sessions, the counter at 0.
  static std::unique_ptr<RtcModule> new_alias(std::string name);

  std::string name() const override { return name_; }
  zorvik::Status init(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status start(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status stop(zorvik_core::ModuleContext& ctx) override;

  const RtcConfig& config() const { return config_; }
  const std::string& control_topic() const { return control_topic_; }

  // The module's shared state, which the request handler holds too.
  struct Shared {
    std::mutex sessions_mu;
    std::map<std::string, zorvik::Json> sessions;
    std::mutex counter_mu;
    std::uint64_t counter = 0;
  };

  // The response to one accepted control message.
  static zorvik::Json respond(std::string_view action, const std::optional<zorvik::Json>& data, const RtcConfig& config,
                              const zorvik_core::security::SecurityPolicy& policy, std::string_view device_id,
                              Shared& shared, const std::function<void(const std::string&)>& publish_capabilities);

 private:
  explicit RtcModule(std::string name) : name_(std::move(name)), shared_(std::make_shared<Shared>()) {}

  std::string name_;
  RtcConfig config_;
  std::string control_topic_;
  std::string status_topic_;
  std::string capabilities_topic_;
  std::shared_ptr<Shared> shared_;
};

class RtcModuleFactory final : public zorvik_core::runtime::ModuleFactory {
 public:
  zorvik::Result<std::unique_ptr<zorvik_core::runtime::Module>> build(
      const zorvik_core::Profile& profile) const override;
  // The "rtc" section must decode (an absent one is fine).
  zorvik::Status validate_managed(const zorvik_core::Profile& candidate) const override;
  zorvik::Status decode_init_sections(const zorvik_core::Profile& profile) const override;
};

class LivekitRtcModuleFactory final : public zorvik_core::runtime::ModuleFactory {
 public:
  zorvik::Result<std::unique_ptr<zorvik_core::runtime::Module>> build(
      const zorvik_core::Profile& profile) const override;
  zorvik::Status validate_managed(const zorvik_core::Profile& candidate) const override;
  zorvik::Status decode_init_sections(const zorvik_core::Profile& profile) const override;
};

}  // namespace zorvik_agent::rtc
