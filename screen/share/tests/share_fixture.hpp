#pragma once
// The share tests' fixture with what the tests of the owner's share and of
// its ends add: a display and a window of known sizes, the steady time read
// through the platform's clock from the scenario ("steadyMs"), files
// replaced whole, and the quiet state every end of a share leaves.

#include <boost/asio/executor_work_guard.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "common/fs.hpp"
#include "screen_share/share_files.hpp"
#include "screen_state/files.hpp"
#include "share_testing.hpp"

namespace zorvik::screen::share_testing {

namespace asio = boost::asio;
using Change = std::function<void()>;

// Replaces `path` with `text` at `mode` through a rename, so that a reader
// that goes by the file's identity sees the change.
inline void replace_file(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  const fs::path temp = path.string() + ".new";
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    ASSERT_TRUE(fd.valid()) << temp;
    ASSERT_TRUE(write_all(fd.get(), text).has_value());
  }
  ASSERT_EQ(::chmod(temp.c_str(), mode), 0);
  ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
}

inline std::optional<Json> read_json(const fs::path& path) {
  auto json = parse_json_strict(readFile(path));
  if (!json) return std::nullopt;
  return *json;
}

class ShareCase : public ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    scene =
        Json{{"screenRecording", true},
             {"accessibility", true},
             {"clock", kNow},
             {"steadyMs", 1'000'000},
             {"displays", Json::array({Json{{"id", 7}, {"width", 800}, {"height", 600}}})},
             {"windows",
              Json::array({Json{
                  {"id", 40}, {"title", "Notes"}, {"app", "Editor"}, {"pid", 4242}, {"width", 300}, {"height", 200}}})},
             {"frames", Json::array({Json{{"color", 0xff336699}}})}};
    writeScenario();
    // The controller's own steady time: the platform clock's, which the
    // simulated platform reads from the scenario.
    share->steady = [clock = sim.platform.clock] { return clock->steady(); };
  }
  void TearDown() override {
    // Tasks still queued may hold the controller: it goes, its workers
    // joined, before the io_context does.
    std::weak_ptr<RTCShareController> gone = share;
    share.reset();
    io.restart();
    while (!gone.expired()) io.run_one();
    ShareTest::TearDown();
  }

  void set(const std::string& key, Json value) {
    scene[key] = std::move(value);
    writeScenario();
  }
  void policy(const Json& json) { writePolicy(json); }
  void becomeRoot() { as.reset(); }
  void becomeTestUser() { as.emplace(*server_testing::user("zorvik-test")); }

  const RTCSource* source(const std::string& id) {
    for (const auto& s : share->sources)
      if (s.id == id) return &s;
    return nullptr;
  }
  // Sources listed, then a share of `id` started (or refused).
  void startShare(const std::string& id = "display:7", bool control = false) {
    run(share->refreshSources());
    const RTCSource* s = source(id);
    ASSERT_NE(s, nullptr) << id;
    run(share->startShare(*s, control));
  }
  RTCSession session(std::int64_t expires = kNow + 600, bool control = false) const {
    return RTCSession{
        room,    sessionID, share->generation, share->sourceID, "user-owner", "wss://room.example/rtc", device,
        expires, control};
  }

  fs::path localFile() const { return root / "config" / kRTCLocalFileName; }
  fs::path sessionFile() const { return root / "config" / kRTCSessionFileName; }
  // The approval file's quiet form for the current generation, the ended
  // session file and no socket: what every end of a share leaves.
  void expectQuiet(const std::string& why) {
    EXPECT_FALSE(share->sharingEnabled) << why;
    EXPECT_FALSE(share->captureActive) << why;
    EXPECT_FALSE(share->session) << why;
    EXPECT_EQ(read_json(localFile()), (Json{{"schema", 1},
                                            {"binding_id", kBinding},
                                            {"enabled", false},
                                            {"generation", share->generation},
                                            {"source_id", ""},
                                            {"control_allowed", false}}))
        << why;
    EXPECT_EQ(read_json(sessionFile()), (Json{{"schema", 1}, {"enabled", false}})) << why;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket()))) << why;
  }

  // run_one() waits while the workers have the only work.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
};

}  // namespace zorvik::screen::share_testing
