// The simulated accessibility facility: the scenario's trees, found again
// by path at every call, with their scripted delays.

#include <chrono>
#include <thread>

#include "screen_platform/sim/sim_scenario.hpp"

namespace zorvik::screen {

namespace {

using Path = std::vector<std::string>;

const Json* member(const Json& object, const char* name) {
  return object.is_object() ? json_member(object, name) : nullptr;
}

std::optional<std::string> text(const Json& object, const char* name) {
  const Json* v = member(object, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> flag(const Json& object, const char* name) {
  const Json* v = member(object, name);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const Json* items(const Json& object, const char* name) {
  const Json* v = member(object, name);
  return v != nullptr && v->is_array() ? v : nullptr;
}

class SimElement final : public AccessibilityElement {
 public:
  SimElement(std::shared_ptr<SimScenarioFile> scenario, std::shared_ptr<SimRecord> record, std::int32_t pid, Path path)
      : scenario_(std::move(scenario)), record_(std::move(record)), pid_(pid), path_(std::move(path)) {}

  AccessibilityAttributes attributes() override {
    const auto node = find();
    if (!node) return {};
    if (!wait(*node)) return accessibilityUnanswered();
    const Json& n = *node;
    AccessibilityAttributes a;
    a.role = text(n, "role").value_or(path_.empty() ? ax::application : "");
    a.subrole = text(n, "subrole").value_or("");
    a.identifier = text(n, "identifier").value_or("");
    a.title = text(n, "title");
    a.description = text(n, "description");
    a.placeholder = text(n, "placeholder");
    const bool secure = a.subrole == ax::secureTextField;
    if (const Json* v = member(n, "value"); v != nullptr && !secure) {
      if (v->is_string())
        a.value = v->get<std::string>();
      else if (v->is_number())
        a.value = v->get<double>();
    }
    a.enabled = flag(n, "enabled");
    a.focused = flag(n, "focused");
    a.selected = flag(n, "selected");
    a.minimized = flag(n, "minimized");
    a.valueSettable = !secure && flag(n, "settable").value_or(false);
    if (const Json* actions = items(n, "actions"))
      for (const Json& name : *actions)
        if (name.is_string()) a.actions.push_back(name.get<std::string>());
    if (const Json* f = items(n, "frame");
        f != nullptr && f->size() == 4 &&
        std::all_of(f->begin(), f->end(), [](const Json& v) { return v.is_number(); }))
      a.frame = CaptureRect{(*f)[0].get<double>(), (*f)[1].get<double>(), (*f)[2].get<double>(), (*f)[3].get<double>()};
    return a;
  }

  std::optional<std::vector<AccessibilityHandle>> children(std::size_t limit) override {
    const auto node = find();
    if (!node) return std::vector<AccessibilityHandle>{};
    if (!wait(*node)) return std::nullopt;
    return list(*node, "children", "", std::min(limit, kAccessibilityChildLimit));
  }

  std::vector<AccessibilityHandle> windows() override {
    const auto node = find();
    if (!node || !path_.empty() || !wait(*node)) return {};
    return list(*node, "windows", "w", kAccessibilityChildLimit);
  }

  AccessibilityHandle focusedWindow() override { return window(true); }
  AccessibilityHandle mainWindow() override { return window(false); }

  AccessibilityHandle menuBar() override {
    const auto node = find();
    if (!node || !path_.empty() || !wait(*node) || member(*node, "menuBar") == nullptr) return nullptr;
    return child("menu");
  }

  bool press() override { return act("press", std::nullopt); }
  bool setValue(const std::string& value) override { return act("setValue", value); }
  bool focus() override { return act("focus", std::nullopt); }

 private:
  // The element's node in the current scenario; none once it is gone.
  std::optional<Json> find() const {
    const SimScenario s = scenario_->current();
    const Json* node = nullptr;
    for (const Json& app : s.accessibilityApps)
      if (const Json* pid = member(app, "pid");
          pid != nullptr && pid->is_number_integer() && pid->get<std::int64_t>() == pid_) {
        node = &app;
        break;
      }
    for (const std::string& step : path_) {
      if (node == nullptr) return std::nullopt;
      if (step == "menu") {
        node = member(*node, "menuBar");
        continue;
      }
      const bool window = step.starts_with("w");
      const Json* list = items(*node, window ? "windows" : "children");
      const std::size_t index = std::stoul(window ? step.substr(1) : step);
      node = list != nullptr && index < list->size() ? &(*list)[index] : nullptr;
    }
    if (node == nullptr) return std::nullopt;
    return *node;
  }

  // The node's scripted delay; false when it reaches the call timeout.
  static bool wait(const Json& node) {
    const Json* delay = member(node, "delayMs");
    if (delay == nullptr || !delay->is_number()) return true;
    const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(delay->get<double>()));
    std::this_thread::sleep_for(std::min(ms, std::chrono::milliseconds(kAccessibilityCallTimeout)));
    return ms < kAccessibilityCallTimeout;
  }

  AccessibilityHandle child(const std::string& step) const {
    Path path = path_;
    path.push_back(step);
    return std::make_shared<SimElement>(scenario_, record_, pid_, std::move(path));
  }

  std::vector<AccessibilityHandle> list(const Json& node, const char* name, const std::string& prefix,
                                        std::size_t limit) const {
    std::vector<AccessibilityHandle> out;
    if (const Json* kids = items(node, name))
      for (std::size_t i = 0; i < kids->size() && i < limit; ++i) out.push_back(child(prefix + std::to_string(i)));
    return out;
  }

  AccessibilityHandle window(bool focused) const {
    const auto node = find();
    if (!node || !path_.empty() || !wait(*node)) return nullptr;
    if (const Json* windows = items(*node, "windows"))
      for (std::size_t i = 0; i < windows->size(); ++i) {
        const Json& w = (*windows)[i];
        if (flag(w, "minimized").value_or(false)) continue;
        if (!focused || flag(w, "focused").value_or(false)) return child("w" + std::to_string(i));
      }
    return nullptr;
  }

  bool act(const char* what, const std::optional<std::string>& value) {
    const auto node = find();
    if (!node || !wait(*node)) return false;
    Json entry{{"accessibility", what}, {"pid", pid_}, {"path", path_}};
    if (value) entry["text"] = *value;
    record_->add(entry);
    return true;
  }

  std::shared_ptr<SimScenarioFile> scenario_;
  std::shared_ptr<SimRecord> record_;
  const std::int32_t pid_;
  const Path path_;
};

class SimAccessibility final : public ScreenAccessibility {
 public:
  SimAccessibility(std::shared_ptr<SimScenarioFile> scenario, std::shared_ptr<SimRecord> record)
      : scenario_(std::move(scenario)), record_(std::move(record)) {}

  bool trusted() override {
    const SimScenario s = scenario_->current();
    return s.accessibility && s.accessibilityRegistry;
  }

  AccessibilityHandle application(std::int32_t pid) override {
    const SimScenario s = scenario_->current();
    if (!s.accessibility || !s.accessibilityRegistry) return nullptr;
    for (const Json& app : s.accessibilityApps)
      if (const Json* p = member(app, "pid"); p != nullptr && p->is_number_integer() && p->get<std::int64_t>() == pid)
        return std::make_shared<SimElement>(scenario_, record_, pid, Path{});
    return nullptr;
  }

  // The first focused element of any application's windows, depth first.
  AccessibilityHandle focusedElement() override {
    const SimScenario s = scenario_->current();
    if (!s.accessibility || !s.accessibilityRegistry) return nullptr;
    for (const Json& app : s.accessibilityApps) {
      const Json* p = member(app, "pid");
      if (p == nullptr || !p->is_number_integer()) continue;
      Path path;
      if (const Json* windows = items(app, "windows"))
        for (std::size_t i = 0; i < windows->size(); ++i) {
          path = {"w" + std::to_string(i)};
          if (search((*windows)[i], path))
            return std::make_shared<SimElement>(scenario_, record_, static_cast<std::int32_t>(p->get<std::int64_t>()),
                                                path);
        }
    }
    return nullptr;
  }

 private:
  static bool search(const Json& node, Path& path) {
    if (flag(node, "focused").value_or(false)) return true;
    if (const Json* kids = items(node, "children"))
      for (std::size_t i = 0; i < kids->size(); ++i) {
        path.push_back(std::to_string(i));
        if (search((*kids)[i], path)) return true;
        path.pop_back();
      }
    return false;
  }

  std::shared_ptr<SimScenarioFile> scenario_;
  std::shared_ptr<SimRecord> record_;
};

}  // namespace

std::shared_ptr<ScreenAccessibility> simScreenAccessibility(std::shared_ptr<SimScenarioFile> scenario,
                                                            std::shared_ptr<SimRecord> record) {
  return std::make_shared<SimAccessibility>(std::move(scenario), std::move(record));
}

}  // namespace zorvik::screen
