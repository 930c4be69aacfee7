#include "screen_platform/sim/sim_platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "screen_platform/sim/sim_scenario.hpp"
#include "screen_state/files.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

namespace {

std::optional<double> number(const Json& object, const char* name) {
  const Json* value = json_member(object, name);
  if (!value || !value->is_number() || value->is_boolean()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> text(const Json& object, const char* name) {
  const Json* value = json_member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

CaptureRect rect(const Json& object) {
  return {number(object, "x").value_or(0), number(object, "y").value_or(0), number(object, "width").value_or(0),
          number(object, "height").value_or(0)};
}

const Json* list(const Json& object, const char* name) {
  const Json* value = json_member(object, name);
  return value && value->is_array() ? value : nullptr;
}

CaptureWindow window(const Json& w) {
  CaptureWindow out;
  out.id = static_cast<std::uint32_t>(rtcInt(json_member(w, "id")).value_or(0));
  out.title = text(w, "title");
  if (auto app = text(w, "app"))
    out.owner = CaptureApp{*app, static_cast<std::int32_t>(rtcInt(json_member(w, "pid")).value_or(0))};
  out.frame = rect(w);
  out.layer = rtcInt(json_member(w, "layer")).value_or(0);
  out.onScreen = rtcBool(json_member(w, "onScreen")).value_or(true);
  return out;
}

// A display of the scenario; the first one is the main display. Its mode
// exists with "pixelWidth"; "pixelHeight" defaults to the height at the
// same scale.
ActiveDisplay display(const Json& d, bool first) {
  auto whole = [&](const char* name) { return static_cast<int>(rtcInt(json_member(d, name)).value_or(0)); };
  ActiveDisplay out{static_cast<std::uint32_t>(rtcInt(json_member(d, "id")).value_or(0)),
                    whole("x"),
                    whole("y"),
                    whole("width"),
                    whole("height"),
                    text(d, "name").value_or(""),
                    first,
                    std::nullopt};
  if (auto pixelWidth = rtcInt(json_member(d, "pixelWidth"))) {
    const std::int64_t scaled = out.width > 0 ? *pixelWidth * out.height / out.width : 0;
    out.mode = DisplayMode{*pixelWidth, rtcInt(json_member(d, "pixelHeight")).value_or(scaled)};
  }
  return out;
}

SimFrame frame(const Json& f) {
  SimFrame out;
  out.width = rtcInt(json_member(f, "width"));
  out.height = rtcInt(json_member(f, "height"));
  out.color = static_cast<std::uint32_t>(rtcInt(json_member(f, "color")).value_or(out.color));
  out.padding = rtcInt(json_member(f, "padding")).value_or(0);
  out.bytesPerRow = rtcInt(json_member(f, "bytesPerRow"));
  out.format = static_cast<std::uint32_t>(rtcInt(json_member(f, "format")).value_or(out.format));
  if (const Json* status = json_member(f, "status")) out.status = rtcInt(status);
  out.base = rtcBool(json_member(f, "base")).value_or(true);
  out.image = rtcBool(json_member(f, "image")).value_or(true);
  return out;
}

std::optional<SimScenario> parse_scenario(const std::string& content) {
  auto json = parse_json_strict(content);
  if (!json || !json->is_object()) return std::nullopt;
  SimScenario s;
  s.screenRecording = rtcBool(json_member(*json, "screenRecording")).value_or(false);
  s.accessibility = rtcBool(json_member(*json, "accessibility")).value_or(false);
  s.clock = rtcInt(json_member(*json, "clock"));
  s.steadyMs = rtcInt(json_member(*json, "steadyMs"));
  if (const Json* displays = list(*json, "displays"))
    for (const auto& d : *displays) s.displays.push_back(display(d, s.displays.empty()));
  if (const Json* windows = list(*json, "windows"))
    for (const auto& w : *windows) s.windows.push_back(window(w));
  if (const Json* screens = list(*json, "screens"))
    for (const auto& sc : *screens) s.screens.push_back({rect(sc), number(sc, "scale").value_or(1)});
  s.contentError = text(*json, "contentError");
  s.grabs = rtcBool(json_member(*json, "grabs")).value_or(true);
  s.grabColor = static_cast<std::uint32_t>(rtcInt(json_member(*json, "grabColor")).value_or(s.grabColor));
  s.grabTrim = rtcInt(json_member(*json, "grabTrim")).value_or(0);
  if (const Json* frames = list(*json, "frames"))
    for (const auto& f : *frames) s.frames.push_back(frame(f));
  s.repeat = rtcBool(json_member(*json, "repeat")).value_or(false);
  s.startError = text(*json, "startError");
  s.stopError = text(*json, "stopError");
  parseSimInput(*json, s);
  parseSimWorkspace(*json, s);
  if (const Json* apps = list(*json, "accessibilityApps")) s.accessibilityApps = *apps;
  s.accessibilityRegistry = rtcBool(json_member(*json, "accessibilityRegistry")).value_or(true);
  if (const Json* p = json_member(*json, "pasteboard"); p && p->is_object()) {
    SimPasteboardState state;
    state.changeCount = rtcInt(json_member(*p, "changeCount"));
    if (const Json* items = list(*p, "items"))
      for (const auto& item : *items) state.items.push_back(simPasteboardOffer(item));
    s.pasteboard = std::move(state);
  }
  return s;
}

}  // namespace

SimScenario SimScenarioFile::current() {
  std::lock_guard lock(mutex_);
  std::string identity = rtcFileIdentity(path_);
  if (identity != identity_) {
    auto content = read_file(path_);
    if (auto parsed = content ? parse_scenario(*content) : std::nullopt) {
      scenario_ = std::move(*parsed);
      scenario_.generation = ++reads_;
      identity_ = std::move(identity);
    }
  }
  return scenario_;
}

void SimRecord::add(const Json& entry) {
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.valid()) (void)write_all(fd.get(), entry.dump() + "\n");
}

namespace {

class SimPermissions final : public ScreenPermissions {
 public:
  explicit SimPermissions(std::shared_ptr<SimScenarioFile> s) : scenario_(std::move(s)) {}
  bool screenRecording() override { return scenario_->current().screenRecording; }
  bool accessibility() override { return scenario_->current().accessibility; }

 private:
  std::shared_ptr<SimScenarioFile> scenario_;
};

class SimDisplays final : public ScreenDisplays {
 public:
  explicit SimDisplays(std::shared_ptr<SimScenarioFile> s) : scenario_(std::move(s)) {}
  std::vector<ActiveDisplay> active() override { return scenario_->current().displays; }

 private:
  std::shared_ptr<SimScenarioFile> scenario_;
};

class SimClock final : public ScreenClock {
 public:
  explicit SimClock(std::shared_ptr<SimScenarioFile> s) : scenario_(std::move(s)) {}
  std::int64_t now() override {
    if (auto at = scenario_->current().clock) return *at;
    return system_->now();
  }
  std::chrono::steady_clock::time_point steady() override {
    if (auto ms = scenario_->current().steadyMs)
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*ms));
    return std::chrono::steady_clock::now();
  }

 private:
  std::shared_ptr<SimScenarioFile> scenario_;
  std::shared_ptr<ScreenClock> system_ = systemScreenClock();
};

}  // namespace

SimScreenPlatform simScreenPlatform(const std::filesystem::path& scenario) {
  auto s = std::make_shared<SimScenarioFile>(scenario);
  std::filesystem::path path = scenario;
  path += ".record";
  auto record = std::make_shared<SimRecord>(path);
  return {{std::make_shared<SimPermissions>(s), std::make_shared<SimDisplays>(s), std::make_shared<SimClock>(s),
           simScreenCapture(s, record), simScreenInput(s, record), simKeyboardLayout(s), simScreenPasteboard(s, record),
           simScreenWorkspace(s, record), simScreenAccessibility(s, record)},
          record};
}

}  // namespace zorvik::screen
