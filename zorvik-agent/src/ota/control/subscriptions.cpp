#include "ota/control/subscriptions.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "ota/engine/engine.hpp"
#include "ota/engine/plan_message.hpp"
#include "runtime/module_context.hpp"
#include "security/control_message.hpp"
#include "security/control_subscription.hpp"
#include "security/security_policy.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::ota {
namespace {

using zorvik_core::security::parse_control_message;
using zorvik_core::security::SecurityPolicy;
using zorvik_core::transport::make_message_handler;

constexpr std::string_view kTarget = "zorvik_agent::ota::module";

using zorvik_core::security::own_policy;

// False for values only the library's binary and discarded kinds hold,
// which no JSON text can express.
bool writable(const zorvik::Json& v) {
  switch (v.type()) {
    case zorvik::Json::value_t::binary:
    case zorvik::Json::value_t::discarded:
      return false;
    case zorvik::Json::value_t::array:
    case zorvik::Json::value_t::object:
      for (const auto& item : v)
        if (!writable(item)) return false;
      return true;
    default:
      return true;
  }
}

// The inner payload of a plan or cancel message; a rejected or empty one is
// dropped with "<name> dropped: ..." logged.
std::optional<std::string> logged_inner(const SecurityPolicy& policy, std::string_view payload, std::string_view name) {
  auto message = parse_control_message(policy, payload);
  if (!message) {
    zorvik::log::warn(kTarget, fmt::format("{} dropped: rejected by security policy", name),
                      {{"reason", std::string(zorvik_core::security::control_refusal_rule(message.error()))}});
    return std::nullopt;
  }
  auto inner = control_inner(*message, payload);
  if (!inner) zorvik::log::warn(kTarget, fmt::format("{} dropped: empty inner payload", name));
  return inner;
}

// The OTA handlers that drop what they cannot use without a word (URL
// grants and releases) and hand the rest to `call` on a thread of its own.
template <class Call>
zorvik::Status subscribe_quiet(zorvik_core::transport::Transport& transport, const SecurityPolicy& security,
                               std::string_view topic, std::shared_ptr<engine::OtaEngine> engine, Call call) {
  return transport.subscribe(
      topic, make_message_handler([policy = own_policy(security), engine = std::move(engine), call](
                                      std::string_view, std::string_view payload) {
        auto message = parse_control_message(*policy, payload);
        if (!message) return;
        auto inner = control_inner(*message, payload);
        if (!inner) return;
        // The engine outlives its control pool's work.
        engine->post_control([e = engine.get(), call, inner = std::move(*inner)] { (e->*call)(inner); });
      }));
}

}  // namespace

std::optional<std::string> control_inner(const zorvik_core::security::ControlMessage& message,
                                         std::string_view payload) {
  if (!message.data) return std::string(payload);
  if (!writable(*message.data)) return std::nullopt;
  return zorvik::compact_json(*message.data);
}

zorvik::Status subscribe_plan_control(const zorvik_core::RuntimeConfig& runtime, const SecurityPolicy& security,
                                      std::string_view topic, std::shared_ptr<engine::OtaEngine> engine) {
  return runtime.transport->subscribe(
      topic, make_message_handler([policy = own_policy(security), engine = std::move(engine)](
                                      std::string_view, std::string_view payload) {
        auto inner = logged_inner(*policy, payload, "ota/control/plan");
        if (!inner) return;
        zorvik::log::info(kTarget, "ota/control/plan received", {{"bytes", std::to_string(inner->size())}});
        auto message = engine::read_plan_message(std::move(*inner));
        if (!message) return;
        engine->post_control([e = engine.get(), message = std::move(*message)] { e->handle_control_plan(message); });
      }));
}

zorvik::Status subscribe_url_control(const zorvik_core::RuntimeConfig& runtime, const SecurityPolicy& security,
                                     std::string_view topic, std::shared_ptr<engine::OtaEngine> engine) {
  return subscribe_quiet(*runtime.transport, security, topic, std::move(engine), &engine::OtaEngine::handle_url_grant);
}

zorvik::Status subscribe_release_control(const zorvik_core::ModuleContext& ctx,
                                         std::shared_ptr<engine::OtaEngine> engine) {
  return subscribe_quiet(*ctx.transport(), ctx.security(), ctx.topic({"ota", "control", "release"}), std::move(engine),
                         &engine::OtaEngine::handle_release_control);
}

zorvik::Status subscribe_cancel_control(const zorvik_core::ModuleContext& ctx,
                                        std::shared_ptr<engine::OtaEngine> engine) {
  return ctx.transport()->subscribe(
      ctx.topic({"ota", "control", "cancel"}),
      make_message_handler([policy = own_policy(ctx.security()), engine = std::move(engine)](std::string_view,
                                                                                             std::string_view payload) {
        auto inner = logged_inner(*policy, payload, "ota/control/cancel");
        if (!inner) return;
        engine->post_control([e = engine.get(), inner = std::move(*inner)] { e->handle_cancel_control(inner); });
      }));
}

}  // namespace zorvik_agent::ota
