#include "runtime/event_bus.hpp"

#include "common/json.hpp"

namespace zorvik_core::runtime {

EventBus::EventBus() : state_(std::make_shared<State>()) {}

void EventBus::subscribe(std::string_view topic, Handler handler) const {
  std::lock_guard l(state_->mu);
  auto it = state_->handlers.find(topic);
  if (it == state_->handlers.end()) it = state_->handlers.emplace(std::string(topic), std::vector<Handler>{}).first;
  it->second.push_back(std::move(handler));
}

void EventBus::publish(std::string_view topic, nlohmann::json value) const {
  std::vector<Handler> handlers;
  {
    std::lock_guard l(state_->mu);
    auto it = state_->handlers.find(topic);
    if (it == state_->handlers.end()) return;
    handlers = it->second;
  }
  for (const auto& h : handlers) (*h)(std::string(topic), value);
}

}  // namespace zorvik_core::runtime
