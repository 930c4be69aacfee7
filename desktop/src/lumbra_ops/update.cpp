#include "lumbra_ops/update.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_record.hpp"

namespace zorvik::desktop {

namespace {

constexpr std::chrono::milliseconds kMockCheck{1200};

bool any_error(const std::vector<HelperEvent>& events) {
  return std::ranges::any_of(events, [](const HelperEvent& e) { return std::holds_alternative<event::ErrorEvent>(e); });
}

// The update event nearest the end of a run.
const event::Update* last_update(const std::vector<HelperEvent>& events) {
  for (const auto& e : std::views::reverse(events)) {
    if (const auto* u = std::get_if<event::Update>(&e)) return u;
  }
  return nullptr;
}

const UpdateOutcome kFailed{UpdateOutcome::State::failed, std::nullopt};

// The helper's check and, after "available", its install. Only the events
// count: how either process ended is not looked at, so a check that
// printed "available" and then died still installs.
UpdateOutcome through_helper(const Lumbra& app) {
  const auto check = app.run_once("check-updates", std::nullopt);
  if (any_error(check)) return kFailed;
  const event::Update* found = last_update(check);
  if (!found) return kFailed;
  if (found->state == "current") return {UpdateOutcome::State::up_to_date, std::nullopt};
  if (found->state != "available") return kFailed;
  const std::optional<std::string> version = found->version;

  const auto apply = app.run_once("apply-update", std::nullopt);
  if (any_error(apply)) return kFailed;
  const event::Update* done = last_update(apply);
  if (!done || (done->state != "available" && done->state != "current")) return kFailed;
  return {UpdateOutcome::State::moving, version};
}

// Clears the flag on every way out of an accepted run, a throw included, so
// a failure inside a run never leaves every later run refused as busy.
class BusyHold {
 public:
  explicit BusyHold(std::atomic<bool>& flag) : flag_(flag) {}
  ~BusyHold() { flag_.store(false); }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

std::string UpdateOutcome::json() const {
  JsonWriter w;
  w.begin_object();
  switch (state) {
    case State::up_to_date:
      w.member("state", "upToDate");
      break;
    case State::moving:
      w.member("state", "moving").key("version");
      if (version) {
        w.string(*version);
      } else {
        w.null();
      }
      break;
    case State::failed:
      w.member("state", "failed");
      break;
  }
  w.end_object();
  return w.take();
}

std::expected<UpdateOutcome, std::string> Updates::run() const {
  // App state first, then the screen's own lock inside it.
  const auto [pairing, sharing] = app_.with_state([&](const Lumbra::Inner& in) {
    const bool shared = (app_.mock() && in.stub.viewer) || app_.screen().capturing();
    return std::pair{in.pairing_running, shared};
  });
  if (app_.update_busy.exchange(true)) return std::unexpected(std::string("BUSY"));
  UpdateOutcome outcome;
  {
    const BusyHold hold(app_.update_busy);
    if (pairing) return std::unexpected(std::string("PAIRING"));
    if (sharing) return std::unexpected(std::string("SHARING"));
    outcome = std::visit(
        [&](const auto& choice) -> UpdateOutcome {
          using T = std::decay_t<decltype(choice)>;
          if constexpr (std::is_same_v<T, MockHelper>) {
            app_.clock().sleep_for(kMockCheck);
            return {UpdateOutcome::State::up_to_date, std::nullopt};
          } else if constexpr (std::is_same_v<T, RealHelper>) {
            return through_helper(app_);
          } else {
            return kFailed;
          }
        },
        app_.helper());
  }
  app_.request_refresh();
  return outcome;
}

}  // namespace zorvik::desktop
