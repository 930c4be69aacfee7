#include "screen_platform/sim/sim_platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "screen_state/files.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

namespace {

struct Scenario {
  bool screenRecording = false;
  bool accessibility = false;
  std::vector<ActiveDisplay> displays;
  std::optional<std::int64_t> clock;
};

std::optional<Scenario> parse_scenario(const std::string& text) {
  auto json = parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  Scenario s;
  s.screenRecording = rtcBool(json_member(*json, "screenRecording")).value_or(false);
  s.accessibility = rtcBool(json_member(*json, "accessibility")).value_or(false);
  s.clock = rtcInt(json_member(*json, "clock"));
  if (const Json* list = json_member(*json, "displays"); list && list->is_array()) {
    for (const auto& d : *list) {
      auto number = [&](const char* name) { return static_cast<int>(rtcInt(json_member(d, name)).value_or(0)); };
      s.displays.push_back({static_cast<std::uint32_t>(rtcInt(json_member(d, "id")).value_or(0)), number("x"),
                            number("y"), number("width"), number("height")});
    }
  }
  return s;
}

}  // namespace

// The scenario as last read, read again when the file's identity changed.
class SimScenario {
 public:
  explicit SimScenario(std::filesystem::path path) : path_(std::move(path)) {}
  Scenario current() {
    std::lock_guard lock(mutex_);
    std::string identity = rtcFileIdentity(path_);
    if (identity != identity_) {
      auto text = read_file(path_);
      if (auto parsed = text ? parse_scenario(*text) : std::nullopt) {
        scenario_ = std::move(*parsed);
        identity_ = std::move(identity);
      }
    }
    return scenario_;
  }

 private:
  std::mutex mutex_;
  std::filesystem::path path_;
  std::string identity_;
  Scenario scenario_;
};

void SimRecord::add(const Json& entry) {
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.valid()) (void)write_all(fd.get(), entry.dump() + "\n");
}

namespace {

class SimPermissions final : public ScreenPermissions {
 public:
  explicit SimPermissions(std::shared_ptr<SimScenario> s) : scenario_(std::move(s)) {}
  bool screenRecording() override { return scenario_->current().screenRecording; }
  bool accessibility() override { return scenario_->current().accessibility; }

 private:
  std::shared_ptr<SimScenario> scenario_;
};

class SimDisplays final : public ScreenDisplays {
 public:
  explicit SimDisplays(std::shared_ptr<SimScenario> s) : scenario_(std::move(s)) {}
  std::vector<ActiveDisplay> active() override { return scenario_->current().displays; }

 private:
  std::shared_ptr<SimScenario> scenario_;
};

class SimClock final : public ScreenClock {
 public:
  explicit SimClock(std::shared_ptr<SimScenario> s) : scenario_(std::move(s)) {}
  std::int64_t now() override {
    if (auto at = scenario_->current().clock) return *at;
    return system_->now();
  }

 private:
  std::shared_ptr<SimScenario> scenario_;
  std::shared_ptr<ScreenClock> system_ = systemScreenClock();
};

}  // namespace

SimScreenPlatform simScreenPlatform(const std::filesystem::path& scenario) {
  auto s = std::make_shared<SimScenario>(scenario);
  std::filesystem::path record = scenario;
  record += ".record";
  return {
      {std::make_shared<SimPermissions>(s), std::make_shared<SimDisplays>(s), std::make_shared<SimClock>(s), nullptr},
      std::make_shared<SimRecord>(record)};
}

}  // namespace zorvik::screen
