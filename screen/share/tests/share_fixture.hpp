#pragma once
// What the share controller's tests stand on: the test process as the test
// user (the controller refuses the superuser), an install root with an
// enrolled read policy, the simulated platform over a scenario the test
// rewrites (its clocks included), and the io_context run until a
// coroutine of the controller has finished.

// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../../server/tests/server_testing.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "screen_share/rtc_share_controller.hpp"
#include "screen_share/share_files.hpp"
#include "screen_state/files.hpp"

namespace zorvik::screen::share_testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace server_testing;

inline constexpr std::int64_t kNow = 1'800'000'000;
inline constexpr const char* kBinding = "bind-1";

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
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto json = parse_json_strict(*bytes);
  if (!json) return std::nullopt;
  return *json;
}

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!users_available()) GTEST_SKIP() << "needs root and the users zorvik-test and zorvik-test2";
    user_ = *user("zorvik-test");
    as_user_.emplace(user_);
    std::string tmpl = "/tmp/zorvik-share-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    for (const char* d : {"root", "root/config", "root/nodes"}) ASSERT_TRUE(rtcDirectory(base_ / d, true)) << d;
    policy(Json{{"schema", 1}, {"readApproved", true}, {"bindingId", kBinding}});
    scene_ =
        Json{{"screenRecording", true},
             {"accessibility", true},
             {"clock", kNow},
             {"steadyMs", 1'000'000},
             {"displays", Json::array({Json{{"id", 7}, {"width", 800}, {"height", 600}, {"name", "Main"}}})},
             {"windows",
              Json::array({Json{
                  {"id", 40}, {"title", "Notes"}, {"app", "Editor"}, {"pid", 4242}, {"width", 300}, {"height", 200}}})},
             {"frames", Json::array({Json{{"color", 0xff336699}}})}};
    writeScene();
    sim_ = simScreenPlatform(base_ / "scenario.json");
    share_ = RTCShareController::create(io_, root_, sim_->platform);
  }

  void TearDown() override {
    // Tasks still queued may hold the controller: it goes, its workers
    // joined, before the io_context does.
    std::weak_ptr<RTCShareController> gone = share_;
    share_.reset();
    while (!gone.expired()) io_.run_one();
    io_.poll();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
    as_user_.reset();
  }

  // Runs `work` on the io_context to its end, the workers' parts included.
  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    while (!out) io_.run_one();
    return std::move(*out);
  }
  void run(asio::awaitable<void> work) {
    bool done = false;
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    while (!done) io_.run_one();
  }

  void set(const std::string& key, Json value) {
    scene_[key] = std::move(value);
    writeScene();
  }
  void writeScene() { replace_file(base_ / "scenario.json", scene_.dump(), 0644); }
  void policy(const Json& json) { ASSERT_TRUE(rtcWrite(root_ / "config" / "lumbra-read-policy.json", json)); }

  const RTCSource* source(const std::string& id) {
    for (const auto& s : share_->sources)
      if (s.id == id) return &s;
    return nullptr;
  }
  // Sources listed, then a share of `id` started.
  void startShare(const std::string& id = "display:7", bool control = false) {
    run(share_->refreshSources());
    const RTCSource* s = source(id);
    ASSERT_NE(s, nullptr) << id;
    run(share_->startShare(*s, control));
  }
  RTCSession session(std::int64_t expires = kNow + 600, bool control = false) const {
    return RTCSession{"11111111-2222-4333-8444-555555555555",
                      "66666666-7777-4888-9999-aaaaaaaaaaaa",
                      share_->generation,
                      share_->sourceID,
                      "user-owner",
                      "wss://room.example/rtc",
                      "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff",
                      expires,
                      control};
  }

  fs::path localFile() const { return root_ / "config" / kRTCLocalFileName; }
  fs::path sessionFile() const { return root_ / "config" / kRTCSessionFileName; }
  fs::path socket() const { return root_ / "nodes/lumbra-rtc/r.sock"; }
  // The approval file's quiet form for the current generation, the ended
  // session file and no socket: what every end of a share leaves.
  void expectQuiet(const std::string& why) {
    EXPECT_FALSE(share_->sharingEnabled) << why;
    EXPECT_FALSE(share_->captureActive) << why;
    EXPECT_FALSE(share_->session) << why;
    EXPECT_EQ(read_json(localFile()), (Json{{"schema", 1},
                                            {"binding_id", kBinding},
                                            {"enabled", false},
                                            {"generation", share_->generation},
                                            {"source_id", ""},
                                            {"control_allowed", false}}))
        << why;
    EXPECT_EQ(read_json(sessionFile()), (Json{{"schema", 1}, {"enabled", false}})) << why;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket()))) << why;
  }

  User user_;
  std::optional<AsTestUser> as_user_;
  fs::path base_;
  fs::path root_;
  Json scene_;
  std::optional<SimScreenPlatform> sim_;
  asio::io_context io_;
  // run_one() waits while the workers have the only work.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  std::shared_ptr<RTCShareController> share_;
};

}  // namespace zorvik::screen::share_testing
