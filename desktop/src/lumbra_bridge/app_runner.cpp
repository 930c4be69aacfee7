#include "lumbra_bridge/app_runner.hpp"

#include <atomic>
#include <type_traits>

namespace zorvik::desktop {

HelperEvent app_event(const protocol::HelperEvent& event) {
  return std::visit(
      [](const auto& e) -> HelperEvent {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, desktop::Status>) {
          return event::StatusEvent{e};
        } else if constexpr (std::is_same_v<T, protocol::Error>) {
          return event::ErrorEvent{e.code};
        } else if constexpr (std::is_same_v<T, protocol::Harnesses>) {
          return event::Harnesses{e.tools};
        } else if constexpr (std::is_same_v<T, protocol::ClaudeConnector>) {
          return event::Connector{e.state, e.request_id};
        } else if constexpr (std::is_same_v<T, protocol::Update>) {
          return event::Update{e.state, e.version};
        } else {
          return event::Other{};
        }
      },
      event);
}

HelperRunner app_runner(std::shared_ptr<mock::MockHelper> mock, std::function<helper::World()> world) {
  return [mock = std::move(mock), world = std::move(world)](const HelperChoice& choice, std::string_view command,
                                                            const std::optional<std::string>& request) {
    std::vector<HelperEvent> events;
    const auto sink = [&](protocol::HelperEvent e) { events.push_back(app_event(e)); };
    // Runs of the state are never stopped or abandoned; pairing steers its
    // own run through the state's flags.
    const std::atomic<bool> never{false};
    if (const auto* real = std::get_if<RealHelper>(&choice)) {
      helper::run(real->path, command, request, never, never, sink, world ? world() : helper::World{});
    } else if (std::holds_alternative<MockHelper>(choice) && mock) {
      mock->run(command, never, never, sink);
    }
    return events;
  };
}

}  // namespace zorvik::desktop
