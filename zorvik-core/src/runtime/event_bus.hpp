#pragma once
// In-process notice board: handlers registered for a dotted topic name get
// every JSON value published under exactly that name. Copies of an EventBus
// share one bus.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorvik_core::runtime {

class EventBus {
 public:
  using Handler = std::shared_ptr<const std::function<void(std::string topic, nlohmann::json value)>>;

  EventBus();

  // Appends a handler for exactly `topic`.
  void subscribe(std::string_view topic, Handler handler) const;
  // Calls each handler of `topic` in registration order on this thread, each
  // with its own copy of the value. Never holds the lock while a handler runs.
  void publish(std::string_view topic, nlohmann::json value) const;

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::vector<Handler>, std::less<>> handlers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorvik_core::runtime
