// The stall watcher on real /bin/sh process trees and its real status socket,
// with short sample intervals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/time.hpp"
#include "ota/stall/stall_watcher.hpp"
#include "platform/process_tree.hpp"
#include "support/process_probe.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik::testing::TempDir;
using zorvik_agent::ota::stall::parse_status_message;
using zorvik_agent::ota::stall::StallDiagnosticsSnapshot;
using zorvik_agent::ota::stall::StallWatcher;
using zorvik_agent::ota::stall::status_socket_path;
using zorvik_agent::ota::stall::StatusKind;
using zorvik_agent::ota::stall::StepStatusSink;
using zorvik_agent::ota::stall::TreeMemberSnapshot;

// SipHash-1-3 under a zero key as OpenSSL computes it, as "vss-<hex>.sock".
std::string reference_socket_name(std::string_view step_id, std::uint32_t attempt) {
  std::string bytes(step_id);
  bytes.push_back('\xFF');
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((attempt >> (8 * i)) & 0xFF));
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int c_rounds = 1, d_rounds = 3;
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("c-rounds", &c_rounds),
                         OSSL_PARAM_construct_uint("d-rounds", &d_rounds),
                         OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::array<unsigned char, 16> key{};
  std::array<unsigned char, 8> out{};
  size_t out_len = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok) << "OpenSSL SipHash";
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(out[static_cast<size_t>(i)]) << (8 * i);
  return fmt::format("vss-{:016x}.sock", v);
}

TEST(StatusSocketPath, MatchesSipHash13ReferenceVectors) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"", 0},          {"a", 1},
      {"install", 1},   {"install", 2},  // a retry gets a new path
      {"step-0007", 0xFFFFFFFF},         {"exactly8", 7},  // the id fills whole blocks
      {"a-rather-long-step-identifier-spanning-blocks", 3}, {"schritt-größe-🙂", 42},
  };
  std::set<std::string> names;
  for (const auto& [id, attempt] : cases) {
    SCOPED_TRACE(id);
    auto path = status_socket_path("/run/zorvik/steps", id, attempt);
    EXPECT_EQ(path.parent_path(), fs::path("/run/zorvik/steps"));
    EXPECT_EQ(path.filename().string(), reference_socket_name(id, attempt));
    EXPECT_THAT(path.filename().string(), ::testing::MatchesRegex("vss-[0-9a-f]{16}\\.sock"));
    EXPECT_EQ(path, status_socket_path("/run/zorvik/steps", id, attempt));
    names.insert(path.filename().string());
  }
  EXPECT_EQ(names.size(), cases.size());
}

TEST(StatusMessages, ReadByTypeWithTypedMembers) {
  const std::vector<std::pair<std::string, std::optional<StatusKind>>> cases = {
      {R"({"type":"heartbeat"})", StatusKind::heartbeat},
      {R"({"type":"heartbeat","percent":"not checked here","extra":[1]})", StatusKind::heartbeat},
      {R"({"type":"progress"})", StatusKind::progress},
      {R"({"type":"progress","percent":42,"message":"half"})", StatusKind::progress},
      {R"({"type":"progress","percent":null,"message":null})", StatusKind::progress},
      {R"({"type":"progress","percent":-9223372036854775808})", StatusKind::progress},
      {R"({"type":"progress","percent":9223372036854775808})", std::nullopt},  // beyond signed 64-bit
      {R"({"type":"progress","percent":1.5})", std::nullopt},
      {R"({"type":"progress","percent":"50"})", std::nullopt},
      {R"({"type":"progress","message":7})", std::nullopt},
      {R"({"type":"progress","percent":1,"percent":2})", std::nullopt},
      {R"({"type":"awaiting_input","prompt":"Continue?"})", StatusKind::awaiting_input},
      {R"({"type":"awaiting_input"})", StatusKind::awaiting_input},
      {R"({"type":"awaiting_input","prompt":false})", std::nullopt},
      {R"({"type":"input_received"})", StatusKind::input_received},
      {R"({"type":"Heartbeat"})", std::nullopt},
      {R"({"type":"reboot"})", std::nullopt},
      {R"({"kind":"heartbeat"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"(["heartbeat"])", std::nullopt},
      {R"({"type":"heartbeat"} trailing)", std::nullopt},
      {"heartbeat", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parse_status_message(line), want) << line;
}

TEST(StallDiagnostics, SerialisedCompactWithKeysInOrder) {
  TreeMemberSnapshot root{4242, 17, 4096, 0, "2026-03-01T10:00:00Z"};
  TreeMemberSnapshot child{4243, UINT64_MAX, 0, 8192, "2026-03-01T10:00:00Z"};
  EXPECT_EQ(zorvik_agent::ota::stall::to_json(root),
            R"({"pid":4242,"cpu_time_ticks":17,"io_read_bytes":4096,"io_write_bytes":0,)"
            R"("last_seen_rfc3339":"2026-03-01T10:00:00Z"})");
  EXPECT_EQ(zorvik_agent::ota::stall::to_json(StallDiagnosticsSnapshot{{root, child}, false}),
            R"({"members":[{"pid":4242,"cpu_time_ticks":17,"io_read_bytes":4096,"io_write_bytes":0,)"
            R"("last_seen_rfc3339":"2026-03-01T10:00:00Z"},{"pid":4243,"cpu_time_ticks":18446744073709551615,)"
            R"("io_read_bytes":0,"io_write_bytes":8192,"last_seen_rfc3339":"2026-03-01T10:00:00Z"}],)"
            R"("hung_window":false})");
  EXPECT_EQ(zorvik_agent::ota::stall::to_json(StallDiagnosticsSnapshot{}), R"({"members":[],"hung_window":false})");
}

// A /bin/sh tree under the test; the whole tree is killed at the end.
class ShTree {
 public:
  ShTree(const TempDir& dir, const std::string& script)
      : process_({.args = {"/bin/sh", "-c", script}, .cwd = dir.path(), .out = dir / "tree.out", .err = dir / "tree.err"}) {}
  ~ShTree() { kill_tree(process_.pid()); }
  pid_t pid() const { return process_.pid(); }

 private:
  static void kill_tree(pid_t pid) {
    ::kill(pid, SIGSTOP);  // no new children while the tree is taken down
    if (auto children = zorvik_core::platform::child_pids(pid))
      for (pid_t child : *children) kill_tree(child);
    ::kill(pid, SIGKILL);
  }
  zorvik::testing::BackgroundProcess process_;
};

class RecordingSink : public StepStatusSink {
 public:
  void on_awaiting_input(bool awaiting) override {
    std::lock_guard lock(mu_);
    calls_.push_back(awaiting);
  }
  std::vector<bool> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<bool> calls_;
};

// A step process's end of the status socket.
class StatusClient {
 public:
  explicit StatusClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~StatusClient() { ::close(fd_); }
  void send(std::string_view text) {
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

 private:
  int fd_ = -1;
};

// True when `condition` holds at every check for `span` (checked every 20 ms).
bool holds_for(const std::function<bool()>& condition, std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (!condition()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class StallWatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<StallWatcher> spawn(std::chrono::milliseconds interval, std::shared_ptr<StepStatusSink> sink = {}) {
    auto w = StallWatcher::spawn(socket_, interval, std::move(sink));
    EXPECT_TRUE(w) << w.error().render();
    return w ? *w : nullptr;
  }

  TempDir dir_;
  fs::path socket_ = dir_ / "steps/vss-test.sock";
};

TEST_F(StallWatcherTest, AnIdleTreeExpiresOnlyAfterTheSecondSample) {
  ShTree tree(dir_, "sleep 30 & sleep 30; wait");
  auto watcher = spawn(1000ms);
  auto [name, value] = watcher->env_var();
  EXPECT_EQ(name, "VANTREL_STEP_STATUS");
  EXPECT_EQ(value, socket_.string());
  EXPECT_FALSE(watcher->is_expired(0ms));  // nothing sampled yet

  // Attached once the tree stands, so that the first sample sees all of it.
  ASSERT_TRUE(eventually([&] { return zorvik_core::platform::child_pids(tree.pid()).value().size() == 2; }));
  watcher->attach_root_pid(tree.pid());
  // The whole tree, root first: the shell and its two sleeps.
  ASSERT_TRUE(eventually([&] { return watcher->diagnostics_snapshot().members.size() == 3; }));
  EXPECT_FALSE(watcher->is_expired(0ms));  // one sample arms nothing
  ASSERT_TRUE(eventually([&] { return watcher->is_expired(0ms); }));
  EXPECT_TRUE(eventually([&] { return watcher->is_expired(300ms); }));

  auto snapshot = watcher->diagnostics_snapshot();
  ASSERT_EQ(snapshot.members.size(), 3u);
  EXPECT_EQ(snapshot.members[0].pid, static_cast<std::uint32_t>(tree.pid()));
  EXPECT_FALSE(snapshot.hung_window);
  for (const auto& m : snapshot.members) EXPECT_TRUE(zorvik::parse_rfc3339(m.last_seen_rfc3339)) << m.last_seen_rfc3339;
  EXPECT_TRUE(watcher->last_activity_rfc3339().has_value());

  watcher->stop();
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(StallWatcherTest, ARootThatIsGoneIsNeverSampled) {
  pid_t gone = 0;
  {
    zorvik::testing::BackgroundProcess done({.args = {"/bin/true"}, .out = dir_ / "o", .err = dir_ / "e"});
    gone = done.pid();
    ASSERT_TRUE(done.wait_exit(10s));
  }
  auto watcher = spawn(10ms);
  watcher->attach_root_pid(gone);
  EXPECT_TRUE(holds_for([&] { return !watcher->is_expired(0ms); }, 300ms));
  EXPECT_TRUE(watcher->diagnostics_snapshot().members.empty());
  watcher->stop();
}

TEST_F(StallWatcherTest, HeartbeatsAndProgressKeepItAliveAndOtherLinesDoNot) {
  ShTree tree(dir_, "sleep 30");
  auto watcher = spawn(50ms);
  watcher->attach_root_pid(tree.pid());
  ASSERT_TRUE(eventually([&] { return watcher->is_expired(500ms); }));

  StatusClient client(socket_);
  client.send("{\"type\":\"heartbeat\"}\n");
  ASSERT_TRUE(eventually([&] { return !watcher->is_expired(500ms); }));
  // Fed every 50 ms it never goes 500 ms without activity.
  const auto end = std::chrono::steady_clock::now() + 1200ms;
  int n = 0;
  while (std::chrono::steady_clock::now() < end) {
    client.send(++n % 2 ? "{\"type\":\"progress\",\"percent\":10}\r\n" : "  {\"type\":\"heartbeat\"}  \n");
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(watcher->is_expired(500ms)) << "after message " << n;
  }
  // Lines that are not valid messages are no sign of life; the connection stays usable.
  std::atomic<bool> feeding{true};
  std::thread junk([&] {
    while (feeding.load()) {
      client.send("{\"type\":\"progress\",\"percent\":1.5}\nnot json\n{\"type\":\"tick\"}\n\n");
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return watcher->is_expired(500ms); }));
  feeding = false;
  junk.join();
  client.send("{\"type\":\"heartbeat\"}\n");
  EXPECT_TRUE(eventually([&] { return !watcher->is_expired(500ms); }));
  watcher->stop();
}

TEST_F(StallWatcherTest, AwaitingInputPausesTheClockAndTellsTheSinkOnce) {
  ShTree tree(dir_, "sleep 30");
  auto sink = std::make_shared<RecordingSink>();
  auto watcher = spawn(50ms, sink);
  watcher->attach_root_pid(tree.pid());
  ASSERT_TRUE(eventually([&] { return watcher->is_expired(500ms); }));

  StatusClient client(socket_);
  client.send("{\"type\":\"awaiting_input\",\"prompt\":\"Proceed?\"}\n");
  ASSERT_TRUE(eventually([&] { return !watcher->is_expired(500ms); }));
  client.send("{\"type\":\"awaiting_input\"}\n");
  // Paused: well past the limit it is still not expired.
  EXPECT_TRUE(holds_for([&] { return !watcher->is_expired(500ms); }, 1200ms));
  EXPECT_EQ(sink->calls(), std::vector<bool>{true});

  // The answer restarts the clock from zero, and the limit runs again.
  client.send("{\"type\":\"input_received\"}\n");
  ASSERT_TRUE(eventually([&] { return sink->calls().size() == 2; }));
  EXPECT_FALSE(watcher->is_expired(500ms));
  EXPECT_TRUE(eventually([&] { return watcher->is_expired(500ms); }));

  // Repeats of the same state reach the sink no more.
  client.send("{\"type\":\"input_received\"}\n{\"type\":\"awaiting_input\"}\n");
  ASSERT_TRUE(eventually([&] { return sink->calls().size() >= 3; }));
  EXPECT_EQ(sink->calls(), (std::vector<bool>{true, false, true}));
  watcher->stop();
}

TEST_F(StallWatcherTest, ANewChildCountsAsActivity) {
  // Only short sleeps one after another: no CPU worth a tick, but the tree's
  // members change every 200 ms. The marker file says the chain is over.
  ShTree tree(dir_, "for i in 1 2 3 4 5 6 7 8; do sleep 0.2; done; : > chain-done; sleep 30");
  auto watcher = spawn(50ms);
  watcher->attach_root_pid(tree.pid());
  ASSERT_TRUE(eventually([&] { return watcher->diagnostics_snapshot().members.size() == 2; }));
  EXPECT_TRUE(holds_for([&] { return !watcher->is_expired(800ms) || fs::exists(dir_ / "chain-done"); }, 1400ms));
  EXPECT_TRUE(eventually([&] { return watcher->is_expired(800ms); }));
  EXPECT_TRUE(fs::exists(dir_ / "chain-done"));
  watcher->stop();
}

TEST_F(StallWatcherTest, CpuTimeAnywhereInTheTreeCountsAsActivity) {
  // A grandchild spins while the shell and the sleep only wait.
  ShTree tree(dir_, "(while :; do :; done) & sleep 30");
  auto watcher = spawn(50ms);
  watcher->attach_root_pid(tree.pid());
  ASSERT_TRUE(eventually([&] {
    auto members = watcher->diagnostics_snapshot().members;
    return members.size() == 3 && std::any_of(members.begin(), members.end(),
                                              [](const TreeMemberSnapshot& m) { return m.cpu_time_ticks > 0; });
  }));
  EXPECT_TRUE(holds_for([&] { return !watcher->is_expired(400ms); }, 1200ms));
  watcher->stop();
}

TEST_F(StallWatcherTest, ASocketThatCannotBeServedFailsTheStart) {
  auto blocker = dir_.write("plain-file", "x");
  auto w = StallWatcher::spawn(blocker / "vss-x.sock", 50ms, nullptr);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "start VANTREL_STEP_STATUS channel server");
  EXPECT_THAT(w.error().render(), ::testing::HasSubstr("Not a directory"));
}

TEST_F(StallWatcherTest, ReleasingTheLastReferenceRemovesTheSocket) {
  ShTree tree(dir_, "sleep 30");
  auto watcher = spawn(20ms);
  watcher->attach_root_pid(tree.pid());
  ASSERT_TRUE(fs::exists(socket_));
  watcher.reset();
  EXPECT_FALSE(fs::exists(socket_));
}

}  // namespace
