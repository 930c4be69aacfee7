#include "lumbra_bridge/mock/mock_helper.hpp"

#include <algorithm>
#include <optional>

namespace zorvik::desktop::mock {

namespace {

using helper::RunOutcome;
using std::chrono::milliseconds;

// The line the helper prints when a sign-in is stopped before it enrols.
constexpr std::string_view kCancelled =
    R"({"code":"ENROLLMENT_CANCELLED","event":"error","message":"Setup was asked to start over. Nothing was enrolled.","retryable":true})";

// The pause before an onboarding event, as the helper takes it.
milliseconds pause_before(const protocol::HelperEvent& event) {
  if (std::holds_alternative<protocol::Error>(event)) return milliseconds(5'000);
  if (std::holds_alternative<protocol::DeviceCode>(event)) return milliseconds(900);
  if (const auto* p = std::get_if<protocol::Progress>(&event); p && p->stage == protocol::Stage::provisioning)
    return milliseconds(5'000);
  return milliseconds(1'500);
}

// From provisioning on the sign-in cannot be called back.
bool past_return(const protocol::HelperEvent& event) {
  const auto* p = std::get_if<protocol::Progress>(&event);
  return p && p->stage && *p->stage != protocol::Stage::waiting_approval;
}

}  // namespace

MockHelper::MockHelper(int scenario, std::shared_ptr<const Clock> clock)
    : scenario_(scenario),
      clock_(clock ? std::move(clock) : system_clock()),
      enrolled_(scenario == 1 || scenario == 2) {}

const Fixture& MockHelper::status() const {
  std::lock_guard lock(mutex_);
  if (!enrolled_) return fixture("status-unenrolled");
  return fixture(stopped_ ? "status-stopped" : "status-ready");
}

RunOutcome MockHelper::run(std::string_view command, const std::atomic<bool>& abandon, const std::atomic<bool>& stop,
                           const helper::Sink& sink) {
  const Fixture* answer = nullptr;
  if (command == "onboard") {
    return onboard(fixture(scenario_ == 4   ? "onboard-expired"
                           : scenario_ == 3 ? "onboard-denied"
                                            : "onboard-success"),
                   abandon, stop, sink);
  }
  if (command == "harnesses") {
    answer = &fixture("harnesses");
  } else {
    if (command == "start" || command == "stop") {
      std::lock_guard lock(mutex_);
      stopped_ = command == "stop";
    }
    answer = &status();
  }
  for (const std::string_view line : answer_lines(answer->text)) sink(protocol::parse_line(line));
  return RunOutcome::exited(0);
}

RunOutcome MockHelper::onboard(const Fixture& answer, const std::atomic<bool>& abandon, const std::atomic<bool>& stop,
                               const helper::Sink& sink) {
  bool no_return = false;
  // Abandoned, cancelled (the cancellation delivered), or none to go on.
  const auto flags = [&]() -> std::optional<RunOutcome> {
    if (abandon.load()) return RunOutcome::abandoned();
    if (!no_return && stop.load()) {
      sink(protocol::parse_line(kCancelled));
      return RunOutcome::exited(1);
    }
    return std::nullopt;
  };
  for (const std::string_view line : answer_lines(answer.text)) {
    protocol::HelperEvent event = protocol::parse_line(line);
    if (auto ended = flags()) return *ended;
    const milliseconds end = clock_->monotonic() + pause_before(event);
    for (milliseconds now = clock_->monotonic(); now < end; now = clock_->monotonic()) {
      if (auto ended = flags()) return *ended;
      clock_->sleep_for(std::min(kSlice, end - now));
    }
    if (auto ended = flags()) return *ended;
    if (past_return(event)) no_return = true;
    if (const auto* c = std::get_if<protocol::Complete>(&event); c && c->installed) {
      std::lock_guard lock(mutex_);
      enrolled_ = true;
    }
    sink(std::move(event));
  }
  const bool refused = answer.name == "onboard-denied" || answer.name == "onboard-expired";
  return RunOutcome::exited(refused ? 1 : 0);
}

void mock_pause(bool mock_mode, const Clock& clock) {
  if (mock_mode) clock.sleep_for(milliseconds(700));
}

}  // namespace zorvik::desktop::mock
