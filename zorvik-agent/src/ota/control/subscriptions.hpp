#pragma once
// OTA's cloud command subscriptions: plans, artefact URL grants, hold
// releases and cancellations. Each handler checks a message against its own
// copy of the security policy, takes out the body and hands the work to the
// engine's control pool, so the transport's dispatcher is held up only while
// that pool's queue is full, never by the work itself. The handlers decide
// nothing about the content.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core {
struct RuntimeConfig;
class ModuleContext;
namespace security {
struct ControlMessage;
struct SecurityPolicy;
}  // namespace security
}  // namespace zorvik_core
namespace zorvik_agent::ota::engine {
class OtaEngine;
}

namespace zorvik_agent::ota {

// What an OTA control handler passes on: the message exactly as received
// (`payload`) when the envelope has no `data`, otherwise `data` as compact
// JSON; none when `data` holds something JSON cannot express.
std::optional<std::string> control_inner(const zorvik_core::security::ControlMessage& message,
                                         std::string_view payload);

// Each subscribes through the runtime's guarded transport and returns the
// transport's subscribe error unchanged. `topic` is the full topic.
zorvik::Status subscribe_plan_control(const zorvik_core::RuntimeConfig& runtime,
                                      const zorvik_core::security::SecurityPolicy& security, std::string_view topic,
                                      std::shared_ptr<engine::OtaEngine> engine);
zorvik::Status subscribe_url_control(const zorvik_core::RuntimeConfig& runtime,
                                     const zorvik_core::security::SecurityPolicy& security, std::string_view topic,
                                     std::shared_ptr<engine::OtaEngine> engine);
// On "ota/control/cancel" and "ota/control/release" under the context's root,
// with the context's security policy.
zorvik::Status subscribe_cancel_control(const zorvik_core::ModuleContext& ctx,
                                        std::shared_ptr<engine::OtaEngine> engine);
zorvik::Status subscribe_release_control(const zorvik_core::ModuleContext& ctx,
                                         std::shared_ptr<engine::OtaEngine> engine);

}  // namespace zorvik_agent::ota
