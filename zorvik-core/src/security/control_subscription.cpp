#include "security/control_subscription.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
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

namespace {

// Work in flight. Never destroyed: a thread may still leave after the exit
// has begun (when the stop gave up waiting for it).
struct InFlight {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
};

InFlight& in_flight() {
  static auto* state = new InFlight;
  return *state;
}

void leave_in_flight() {
  auto& state = in_flight();
  std::lock_guard lock(state.mu);
  if (--state.running == 0) state.idle.notify_all();
}

}  // namespace

void spawn_detached(std::string_view log_target, std::function<void()> work) {
  {
    std::lock_guard lock(in_flight().mu);
    ++in_flight().running;
  }
  try {
    std::thread([work = std::move(work)] {
      struct Leave {
        ~Leave() { leave_in_flight(); }
      } leave;
      work();
    }).detach();
  } catch (const std::system_error& e) {
    leave_in_flight();
    zorvik::log::error(log_target, "failed to spawn thread", {{"err", e.what()}});
  }
}

void wait_for_control_work() {
  auto& state = in_flight();
  std::unique_lock lock(state.mu);
  state.idle.wait(lock, [&] { return state.running == 0; });
}

}  // namespace zorvik_core::security
