#include "security/control_subscription.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/work_threads.hpp"
#include "common/log.hpp"
#include "security/control_message.hpp"

namespace zorvik_core::security {

std::shared_ptr<const SecurityPolicy> own_policy(const SecurityPolicy& security) {
  return std::make_shared<const SecurityPolicy>(security.clone());
}

std::function<void(std::string_view, std::string_view)> json_control_handler(
    const SecurityPolicy& security, std::string name, std::string log_target,
    std::function<void(zorvik::Json body)> on_body) {
  return [policy = own_policy(security), name = std::move(name), log_target = std::move(log_target),
          on_body = std::move(on_body)](std::string_view, std::string_view payload) {
    auto message = parse_control_message(*policy, payload);
    if (!message) {
      zorvik::log::warn(log_target, fmt::format("{} dropped: rejected by security policy", name),
                        {{"reason", std::string(control_refusal_rule(message.error()))}});
      return;
    }
    auto body = zorvik::parse_json_strict(message->text());
    if (!body) {
      zorvik::log::warn(log_target, fmt::format("{} dropped: body is not JSON", name));
      return;
    }
    on_body(std::move(*body));
  };
}

void spawn_detached(std::string_view log_target, std::function<void()> work) {
  try {
    zorvik::spawn_work_thread(std::move(work));
  } catch (const std::system_error& e) {
    zorvik::log::error(log_target, "failed to spawn thread", {{"err", e.what()}});
  }
}

}  // namespace zorvik_core::security
