#include "rtc/room/room_module.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "config/profile_sections.hpp"
#include "managed_config/permits.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"
#include "runtime/module_context.hpp"
#include "security/control_message.hpp"
#include "security/security_policy.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::rtc {

using zorvik::Json;
using zorvik::Result;
using zorvik::Status;

void decode_yaml(const YAML::Node& n, StreamingConfig& out, zorvik_core::yaml::Ctx& c) {
  zorvik_core::yaml::MapReader m(n, c, "struct StreamingConfig");
  m.field("video_pipeline", out.video_pipeline)
      .field("audio_pipeline", out.audio_pipeline)
      .field("video_codec", out.video_codec)
      .field("audio_codec", out.audio_codec)
      .field("auto_publish", out.auto_publish);
}

void decode_yaml(const YAML::Node& n, RtcConfig& out, zorvik_core::yaml::Ctx& c) {
  zorvik_core::yaml::MapReader m(n, c, "struct RtcConfig");
  m.field("livekit_url", out.livekit_url)
      .field("api_key", out.api_key)
      .field("api_secret", out.api_secret)
      .field("api_key_env", out.api_key_env)
      .field("api_secret_env", out.api_secret_env)
      .field("default_room", out.default_room)
      .field("token_duration", out.token_duration)
      .field("streaming", out.streaming);
}

// From_json for decode_data: every member optional, others ignored; a member
// of another type fails with the library's type error.
void from_json(const Json& j, ConnectRequest& out) {
  if (!j.is_object())
    throw Json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
  if (j.contains("room")) out.room = j.at("room").get<std::string>();
  if (j.contains("identity")) out.identity = j.at("identity").get<std::string>();
  if (j.contains("publish_video")) out.publish_video = j.at("publish_video").get<bool>();
  if (j.contains("publish_audio")) out.publish_audio = j.at("publish_audio").get<bool>();
}

namespace {

bool blank(std::string_view s) {
  return zorvik::trim(s).empty();
}

// The trimmed value of `name`; empty when unset or not valid UTF-8.
std::string env_text(const std::string& name) {
  if (name.empty()) return {};
  auto text = zorvik::env_text(name.c_str());
  return text ? std::string(zorvik::trim(*text)) : std::string();
}

bool configured(const RtcConfig& c) {
  return !blank(c.livekit_url) && !blank(c.api_key) && !blank(c.api_secret);
}

Json error_response(std::string text) {
  return Json{{"error", std::move(text)}};
}

}  // namespace

Result<RtcConfig> decode_rtc_config(const zorvik_core::Profile& profile) {
  auto decoded = ZV_TRY(profile.decode_section<RtcConfig>(std::string(kRtcModule)));
  return decoded.value_or(RtcConfig{});
}

RtcConfig effective_rtc_config(RtcConfig c, bool managed) {
  if (!managed) {
    if (c.api_key.empty() && !blank(c.api_key_env)) c.api_key = env_text(c.api_key_env);
    if (c.api_secret.empty() && !blank(c.api_secret_env)) c.api_secret = env_text(c.api_secret_env);
    if (blank(c.livekit_url)) c.livekit_url = env_text("LIVEKIT_URL");
  }
  if (blank(c.default_room)) c.default_room = "zorvik-default";
  if (blank(c.streaming.video_codec)) c.streaming.video_codec = "video/H264";
  if (blank(c.streaming.audio_codec)) c.streaming.audio_codec = "audio/opus";
  return c;
}

bool gstreamer_available() {
  auto run = zorvik_core::platform::run_program_captured("gst-launch-1.0", {"--version"}, std::chrono::seconds(30));
  return run && run->succeeded();
}

bool camera_available() {
  auto run = zorvik_core::platform::run_tool_captured(zorvik_core::platform::host_tools::tool("system_profiler"),
                                                      {"SPCameraDataType"});
  return run && run->succeeded() && !run->out.empty();
}

Json capabilities_document(const RtcConfig& c, bool expose_sensitive, bool gstreamer, bool camera) {
  return Json{
      {"livekit", configured(c)},
      {"livekit_url", expose_sensitive ? c.livekit_url : std::string("[configured]")},
      {"gstreamer", gstreamer},
      {"camera", camera},
      {"audio", gstreamer},
      {"video", gstreamer && camera},
      {"data", true},
      {"rtc_streaming", false},
      {"video_codec", c.streaming.video_codec},
      {"audio_codec", c.streaming.audio_codec},
      {"audio_codecs", {"audio/opus", "audio/G722", "audio/PCMU", "audio/PCMA"}},
      {"video_codecs", {"video/VP8", "video/VP9", "video/H264"}},
  };
}

std::unique_ptr<RtcModule> RtcModule::new_alias(std::string name) {
  return std::unique_ptr<RtcModule>(new RtcModule(std::move(name)));
}

Status RtcModule::init(zorvik_core::ModuleContext& ctx) {
  config_ =
      effective_rtc_config(ZV_TRY(decode_rtc_config(ctx.profile())), zorvik_core::managed_config::is_managed_runtime());
  control_topic_ = ctx.topic({"rtc", "control", "connect"});
  status_topic_ = ctx.topic({"rtc", "report", "status"});
  capabilities_topic_ = ctx.topic({"rtc", "report", "capabilities", "response"});
  return {};
}

Json RtcModule::respond(std::string_view action, const std::optional<Json>& data, const RtcConfig& config,
                        const zorvik_core::security::SecurityPolicy& policy, std::string_view device_id, Shared& shared,
                        const std::function<void(const std::string&)>& publish_capabilities) {
  if (action == "list") {
    Json sessions = Json::array();
    {
      std::lock_guard l(shared.sessions_mu);
      for (const auto& [id, record] : shared.sessions) sessions.push_back(record);
    }
    return Json{{"count", sessions.size()}, {"sessions", std::move(sessions)}};
  }
  if (action == "stop") {
    const Json* id = data ? zorvik::json_member(*data, "session_id") : nullptr;
    const std::string session = id && id->is_string() ? std::string(zorvik::trim(id->get<std::string>())) : "";
    if (session.empty()) return error_response("session_id is required");
    std::size_t removed = 0;
    {
      std::lock_guard l(shared.sessions_mu);
      removed = shared.sessions.erase(session);
    }
    if (!removed) return error_response("session not found: " + session);
    return Json{{"session", session}, {"status", "stopped"}};
  }
  if (action == "capabilities") {
    const bool gstreamer = gstreamer_available();
    const bool camera = camera_available();
    Json document = capabilities_document(config, policy.expose_sensitive_telemetry, gstreamer, camera);
    publish_capabilities(document.dump());
    return document;
  }
  if (action == "connect") {
    if (!configured(config))
      return error_response("livekit not configured: set livekit_url, api_key, and api_secret in rtc config");
    zorvik_core::security::ControlMessage message;
    message.data = data;
    auto request = message.decode_data<ConnectRequest>();
    if (!request) return error_response("invalid connect request: " + request.error().message());
    if (config.streaming.auto_publish && !request->publish_video && !request->publish_audio) {
      request->publish_video = !blank(config.streaming.video_pipeline);
      request->publish_audio = !blank(config.streaming.audio_pipeline);
    }
    const std::string room = blank(request->room) ? config.default_room : std::string(zorvik::trim(request->room));
    const std::string identity =
        blank(request->identity) ? std::string(device_id) : std::string(zorvik::trim(request->identity));
    std::uint64_t number = 0;
    {
      std::lock_guard l(shared.counter_mu);
      number = ++shared.counter;
    }
    (void)room;
    (void)identity;
    (void)number;
    // No token support in this build: nothing is stored for "rtc-<number>".
    return error_response("generate token: rtc jwt support not built into this binary (enable the `rtc-jwt` feature)");
  }
  return Json{{"error", "unknown action: " + std::string(action)},
              {"hint", "supported actions: connect, stop, capabilities, list"}};
}

Status RtcModule::start(zorvik_core::ModuleContext& ctx) {
  std::shared_ptr<zorvik_core::transport::Transport> transport = ctx.transport();
  // The transport keeps the handler, so it holds the transport weakly.
  std::weak_ptr<zorvik_core::transport::Transport> weak = transport;
  auto policy = std::make_shared<const zorvik_core::security::SecurityPolicy>(ctx.security().clone());
  return transport->subscribe(
      control_topic_,
      zorvik_core::transport::make_message_handler([policy, weak, config = config_, status = status_topic_,
                                                    capabilities = capabilities_topic_, device = ctx.config().device_id,
                                                    shared = shared_](std::string_view, std::string_view payload) {
        auto message = zorvik_core::security::parse_control_message(*policy, payload);
        if (!message) return;
        auto live = weak.lock();
        if (!live) return;
        auto publish_capabilities = [&](const std::string& text) { (void)live->publish(capabilities, text); };
        const Json response =
            respond(message->action, message->data, config, *policy, device, *shared, publish_capabilities);
        (void)live->publish(status, response.dump());
      }));
}

Status RtcModule::stop(zorvik_core::ModuleContext& ctx) {
  {
    std::lock_guard l(shared_->sessions_mu);
    shared_->sessions.clear();
  }
  return ctx.transport()->unsubscribe(control_topic_);
}

Result<std::unique_ptr<zorvik_core::runtime::Module>> RtcModuleFactory::build(const zorvik_core::Profile&) const {
  return std::unique_ptr<zorvik_core::runtime::Module>(RtcModule::new_alias(std::string(kRtcModule)));
}

Status RtcModuleFactory::validate_managed(const zorvik_core::Profile& candidate) const {
  return decode_init_sections(candidate);
}

Status RtcModuleFactory::decode_init_sections(const zorvik_core::Profile& profile) const {
  ZV_TRY(decode_rtc_config(profile));
  return {};
}

Result<std::unique_ptr<zorvik_core::runtime::Module>> LivekitRtcModuleFactory::build(
    const zorvik_core::Profile&) const {
  return std::unique_ptr<zorvik_core::runtime::Module>(RtcModule::new_alias(std::string(kLivekitRtcModule)));
}

Status LivekitRtcModuleFactory::validate_managed(const zorvik_core::Profile& candidate) const {
  return decode_init_sections(candidate);
}

Status LivekitRtcModuleFactory::decode_init_sections(const zorvik_core::Profile& profile) const {
  ZV_TRY(decode_rtc_config(profile));
  return {};
}

}  // namespace zorvik_agent::rtc
