#pragma once
// A recording fake helper run as a real child: each run appends one line,
// "<command> <standard input>", to its calls file, so the file holds the
// commands in order with their requests; it then prints the lines scripted
// for that command (else the default ones), written with the helper's own
// line writer, and runs what the test gave it to do then. And the app
// around it, counting its publishes and its refresh requests.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bridge/fake_helpers.hpp"
#include "../bridge/fake_permissions.hpp"
#include "lumbra_app/lumbra.hpp"
#include "lumbra_bridge/app_runner.hpp"
#include "lumbra_protocol/protocol/helper_event.hpp"
#include "platform/linux/host_tools.hpp"
#include "protocol/json_line.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace zorvik::desktop::testing {

using nlohmann::json;

// A status event of an installed Mac with nothing granted but the folder
// "/Users/u/a", with `changes` merged over it.
inline json status_event(const json& changes = json::object()) {
  json s = {{"event", "status"},
            {"installed", true},
            {"agentState", "running"},
            {"cloudStatus", "connected"},
            {"shellEnabled", false},
            {"privilegedEnabled", false},
            {"approvedRoots", {"/Users/u/a"}},
            {"fileScope", "folders"},
            {"writesEnabled", false},
            {"writeRoots", json::array()},
            {"downloadsEnabled", false},
            {"downloadOrigins", {"https://files.example"}},
            {"browserEnabled", false},
            {"screenEnabled", false},
            {"agentsEnabled", false},
            {"fullAccess", false},
            {"deviceName", "Desk Mac"},
            {"capabilities", {{"files", {{"state", "ready"}, {"detail", json::object()}}}}}};
  s.merge_patch(changes);
  return s;
}
inline json error_event(const std::string& code) {
  return {{"event", "error"}, {"code", code}, {"message", "Nothing was changed."}, {"retryable", false}};
}
inline json connector_event(const std::string& state, const std::string& request_id = {}) {
  json e = {{"event", "claude-connector"}, {"state", state}};
  if (!request_id.empty()) e["requestId"] = request_id;
  return e;
}

// The status the app reads from the helper's line of `event`.
inline Status status_of(const json& event) {
  const auto read = protocol::parse_line(lumbra::jsonLine(event));
  const Status* s = std::get_if<Status>(&read);
  if (!s) throw std::runtime_error("the reader refused " + event.dump());
  return *s;
}

class RecordingHelper {
 public:
  RecordingHelper() {
    const std::string d = helpers_.path().string();
    path_ = helpers_.add("helper",
                         "in=$(cat)\n"
                         "printf '%s %s\\n' \"$1\" \"$in\" >> \"$d/calls\"\n"
                         "a=\"$d/answer.$1\"; [ -f \"$a\" ] || a=\"$d/answer.default\"\n"
                         "[ -f \"$a\" ] && cat \"$a\"\n"
                         "t=\"$d/then.$1\"; [ -f \"$t\" ] && . \"$t\"\n"
                         "exit 0",
                         false);
  }
  // The lines `command` prints; an empty command names the default.
  void answer(const std::string& command, const std::vector<json>& events) const {
    std::ofstream out(helpers_.path() / ("answer." + (command.empty() ? std::string("default") : command)));
    for (const auto& e : events) out << lumbra::jsonLine(e) << "\n";
  }
  // Shell lines `command` runs after its lines are printed, in the helper's
  // own shell (`exit 3` ends it so, `kill -9 $$` kills it).
  void then(const std::string& command, const std::string& lines) const {
    std::ofstream(helpers_.path() / ("then." + command)) << lines << "\n";
  }
  std::vector<std::string> calls() const {
    std::ifstream in(helpers_.path() / "calls");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void forget_calls() const { std::filesystem::remove(helpers_.path() / "calls"); }
  const std::filesystem::path& path() const { return path_; }
  // The folder the helper keeps its files in, for a test's own files.
  const std::filesystem::path& dir() const { return helpers_.path(); }

 private:
  FakeHelpers helpers_;
  std::filesystem::path path_;
};

// The options of an app driving `helper` (none: no helper), or the mock,
// with these system permissions.
inline Lumbra::Options ops_options(const RecordingHelper* helper, bool mock,
                                   std::shared_ptr<FakePermissions> permissions,
                                   std::shared_ptr<const Clock> clock = nullptr) {
  Lumbra::Options o;
  o.mock = mock;
  o.clock = std::move(clock);
  if (mock) {
    o.helper = MockHelper{1};
  } else if (helper) {
    o.helper = RealHelper{helper->path()};
    o.runner = app_runner(nullptr, [permissions] { return helper::World{.permissions = permissions}; });
  }
  o.permissions = std::move(permissions);
  return o;
}

// The app of `ops_options` on its own; it counts its publishes, and its
// refresh requests wait in its channel.
class OpsApp {
 public:
  explicit OpsApp(const RecordingHelper* helper, bool mock = false, std::shared_ptr<const Clock> clock = nullptr) {
    app_ = std::make_unique<Lumbra>(ops_options(helper, mock, permissions, std::move(clock)));
    app_->set_publisher([this] {
      std::lock_guard lock(mutex_);
      ++published_;
      changed_.notify_all();
    });
    app_->set_refresh_channel(refresh);
  }
  Lumbra& app() { return *app_; }
  int published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  // Returns once the app has published `n` times in all.
  void wait_published(int n) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return published_ >= n; });
  }
  void set_status(const json& event) {
    app_->with_state([&](Lumbra::Inner& in) { in.status = status_of(event); });
  }
  std::optional<Status> status() const {
    return app_->with_state([](const Lumbra::Inner& in) { return in.status; });
  }

  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<RefreshChannel> refresh = std::make_shared<RefreshChannel>();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int published_ = 0;
  std::unique_ptr<Lumbra> app_;
};

// While it lives, the platform's `open` is one that exits 1.
class FailingOpener {
 public:
  FailingOpener() {
    tools_.write("open", "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(tools_ / "open", std::filesystem::perms(0755));
    zorvik_core::platform::host_tools::set_stand_in_dir_for_test(tools_.path());
  }
  ~FailingOpener() { zorvik_core::platform::host_tools::set_stand_in_dir_for_test(std::nullopt); }
  FailingOpener(const FailingOpener&) = delete;
  FailingOpener& operator=(const FailingOpener&) = delete;

 private:
  zorvik::testing::TempDir tools_;
};

}  // namespace zorvik::desktop::testing
