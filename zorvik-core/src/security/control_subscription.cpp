#include "security/control_subscription.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "security/control_message.hpp"

namespace zorvik_core::security {

std::shared_ptr<const SecurityPolicy> own_policy(const SecurityPolicy& security) {
  return std::make_shared<const SecurityPolicy>(security.clone());
}

std::optional<zorvik::Json> control_json_body(const SecurityPolicy& policy, std::string_view payload,
                                              std::string_view name, std::string_view log_target) {
  auto message = parse_control_message(policy, payload);
  if (!message) {
    zorvik::log::warn(log_target, fmt::format("{} dropped: rejected by security policy", name));
    return std::nullopt;
  }
  auto body = zorvik::parse_json_strict(message->text());
  if (!body) {
    zorvik::log::warn(log_target, fmt::format("{} dropped: body is not JSON", name));
    return std::nullopt;
  }
  return std::move(*body);
}

void spawn_detached(std::string_view log_target, std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    zorvik::log::error(log_target, "failed to spawn thread", {{"err", e.what()}});
  }
}

}  // namespace zorvik_core::security
