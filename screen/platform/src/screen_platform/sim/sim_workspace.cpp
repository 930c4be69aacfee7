// The simulated workspace: the scenario's applications, front application
// and window order, with every activation noted in the record.

#include <unistd.h>

#include <algorithm>

#include "screen_platform/sim/sim_scenario.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

namespace {

WorkspaceApplication application(const Json& a) {
  WorkspaceApplication out;
  out.pid = static_cast<std::int32_t>(rtcInt(json_member(a, "pid")).value_or(0));
  if (const Json* name = json_member(a, "name"); name && name->is_string()) out.name = name->get<std::string>();
  if (const Json* launch = json_member(a, "launch"); launch && launch->is_number() && !launch->is_boolean())
    out.launch = launch->get<double>();
  out.regular = rtcBool(json_member(a, "regular")).value_or(true);
  out.terminated = rtcBool(json_member(a, "terminated")).value_or(false);
  return out;
}

class SimWorkspace final : public ScreenWorkspace {
 public:
  SimWorkspace(std::shared_ptr<SimScenarioFile> scenario, std::shared_ptr<SimRecord> record)
      : scenario_(std::move(scenario)), record_(std::move(record)) {}

  std::vector<WorkspaceApplication> applications() override { return scenario_->current().applications; }

  std::optional<WorkspaceApplication> application(std::int32_t pid) override {
    for (WorkspaceApplication& app : scenario_->current().applications)
      if (app.pid == pid) return std::move(app);
    return std::nullopt;
  }

  std::int32_t ownPID() override { return scenario_->current().ownPID.value_or(static_cast<std::int32_t>(::getpid())); }

  std::optional<std::int32_t> frontmostPID() override { return scenario_->current().front; }

  std::optional<std::vector<std::uint32_t>> onScreenWindows() override {
    const SimScenario s = scenario_->current();
    if (s.windowOrderUnreadable) return std::nullopt;
    if (s.windowOrder) return s.windowOrder;
    std::vector<std::uint32_t> out;
    for (const CaptureWindow& w : s.windows)
      if (w.onScreen) out.push_back(w.id);
    return out;
  }

  std::optional<WorkspaceWindow> window(std::uint32_t id) override {
    for (const CaptureWindow& w : scenario_->current().windows) {
      if (w.id != id) continue;
      WorkspaceWindow out{w.id, std::nullopt, w.frame, w.title};
      if (w.owner) out.pid = w.owner->pid;
      return out;
    }
    return std::nullopt;
  }

  std::vector<WorkspaceWindow> minimizedWindows(std::int32_t pid) override {
    const SimScenario s = scenario_->current();
    std::vector<WorkspaceWindow> out;
    for (const CaptureWindow& w : s.windows)
      if (w.owner && w.owner->pid == pid && s.minimizedWindows.contains(w.id))
        out.push_back({w.id, pid, w.frame, w.title});
    return out;
  }

  bool activate(std::int32_t pid, std::optional<std::uint32_t> window) override {
    const SimScenario s = scenario_->current();
    const bool running = std::any_of(s.applications.begin(), s.applications.end(),
                                     [&](const WorkspaceApplication& a) { return a.pid == pid && !a.terminated; });
    const bool owned = !window || std::any_of(s.windows.begin(), s.windows.end(), [&](const CaptureWindow& w) {
      return w.id == *window && w.owner && w.owner->pid == pid;
    });
    if (!running || !owned) return false;
    record_->add(Json{{"activate", pid}, {"window", window ? Json(*window) : Json(nullptr)}});
    return true;
  }

 private:
  std::shared_ptr<SimScenarioFile> scenario_;
  std::shared_ptr<SimRecord> record_;
};

}  // namespace

void parseSimWorkspace(const Json& scenario, SimScenario& into) {
  if (const Json* apps = json_member(scenario, "applications"); apps && apps->is_array())
    for (const Json& a : *apps) into.applications.push_back(application(a));
  if (const Json* windows = json_member(scenario, "windows"); windows && windows->is_array())
    for (const Json& w : *windows)
      if (rtcBool(json_member(w, "minimized")).value_or(false))
        into.minimizedWindows.insert(static_cast<std::uint32_t>(rtcInt(json_member(w, "id")).value_or(0)));
  if (auto own = rtcInt(json_member(scenario, "ownPID"))) into.ownPID = static_cast<std::int32_t>(*own);
  if (auto front = rtcInt(json_member(scenario, "front"))) into.front = static_cast<std::int32_t>(*front);
  if (const Json* order = json_member(scenario, "windowOrder")) {
    if (order->is_null()) {
      into.windowOrderUnreadable = true;
    } else if (order->is_array()) {
      std::vector<std::uint32_t> ids;
      for (const Json& id : *order)
        if (auto n = rtcInt(&id)) ids.push_back(static_cast<std::uint32_t>(*n));
      into.windowOrder = std::move(ids);
    }
  }
}

std::shared_ptr<ScreenWorkspace> simScreenWorkspace(std::shared_ptr<SimScenarioFile> scenario,
                                                    std::shared_ptr<SimRecord> record) {
  return std::make_shared<SimWorkspace>(std::move(scenario), std::move(record));
}

}  // namespace zorvik::screen
