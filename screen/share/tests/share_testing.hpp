#pragma once
// What the share controller's tests stand on: an install root owned by the
// test user (the whole test process runs as zorvik-test, as the screen
// host refuses root), the simulated platform with a scenario at a fixed
// clock, the controller on an io_context the test turns, and r.sock
// requests signed with the build's test key.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "execution_signing.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "screen_share/rtc_share_controller.hpp"
#include "server_testing.hpp"
#include "testing/env.hpp"

namespace zorvik::screen::share_testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t kNow = 1'800'000'000;
inline constexpr const char* kBinding = "binding-0123";
inline constexpr const char* kSessionContract = "lumbra-rtc@1.0.0";
inline constexpr const char* kLiveViewContract = "lumbra-rtc@1.1.0";
inline constexpr std::uint32_t kColor = 0xFF336699;

// A display of 64 × 48 points and pixels, a window of another program, a
// stream that delivers one frame, both permissions.
inline Json defaultScenario() {
  return Json{{"screenRecording", true},
              {"accessibility", true},
              {"clock", kNow},
              {"displays", {{{"id", 1}, {"x", 0}, {"y", 0}, {"width", 64}, {"height", 48}, {"name", "Main"}}}},
              {"windows",
               {{{"id", 7},
                 {"title", "Notes"},
                 {"app", "Notes"},
                 {"pid", 4242},
                 {"x", 10},
                 {"y", 10},
                 {"width", 200},
                 {"height", 100},
                 {"layer", 0},
                 {"onScreen", true}}}},
              {"frames", {{{"color", kColor}}}}};
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string newID() {
  return *uuid_v4();
}

// What a refused request must leave as it was.
struct ShareState {
  bool sharingEnabled = false;
  bool captureActive = false;
  std::string generation;
  std::string sourceID;
  std::optional<Json> session;
  std::string localFile;
  std::string sessionFile;
  bool socket = false;
  bool operator==(const ShareState&) const = default;
};

inline void PrintTo(const ShareState& s, std::ostream* os) {
  *os << "{sharing " << s.sharingEnabled << ", capture " << s.captureActive << ", generation " << s.generation
      << ", session " << (s.session ? s.session->dump() : "none") << ", local " << s.localFile << ", session file "
      << s.sessionFile << ", socket " << s.socket << "}";
}

class ShareTest : public ::testing::Test {
 public:
  void SetUp() override {
    const auto user = server_testing::user("zorvik-test");
    if (::geteuid() != 0 || !user) GTEST_SKIP() << "needs root and the user zorvik-test";
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_EQ(::chown(dir.path().c_str(), user->uid, user->gid), 0);
    // The build's test key is root's; the test user signs with a copy.
    signingKey() = (dir / "execution-key.pem").string();
    fs::copy_file(ZORVIK_TEST_EXECUTION_PRIVATE_KEY, signingKey());
    ASSERT_EQ(::chown(signingKey().c_str(), user->uid, user->gid), 0);
    as.emplace(*user);
    ::umask(077);
    root = dir / "root";
    for (const fs::path& folder : {root, root / "config", root / "nodes"}) {
      fs::create_directory(folder);
      ::chmod(folder.c_str(), 0700);
    }
    writePolicy(Json{{"schema", 1}, {"readApproved", true}, {"bindingId", kBinding}, {"approvedRoots", {"/srv"}}});
    scenario = dir / "scenario.json";
    scene = defaultScenario();
    writeScenario();
    sim = simScreenPlatform(scenario);
    share = RTCShareController::create(io, root, sim.platform);
    share->steady = [this] { return steady; };
  }

  void TearDown() override {
    share.reset();
    as.reset();
  }

  void writeScenario() {
    // Written aside and renamed, so the reader never sees half a file.
    const fs::path aside = scenario.string() + ".new";
    std::ofstream(aside) << scene.dump();
    fs::rename(aside, scenario);
  }

  void writePolicy(const Json& policy) {
    const fs::path path = root / "config" / "lumbra-read-policy.json";
    std::ofstream(path) << policy.dump();
    ::chmod(path.c_str(), 0600);
  }

  // Turns the io_context until `work` finished.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::optional<T> out;
    run([](boost::asio::awaitable<T> w, std::optional<T>& o) -> boost::asio::awaitable<void> {
      o.emplace(co_await std::move(w));
    }(std::move(work), out));
    return std::move(*out);
  }
  void run(boost::asio::awaitable<void> work) {
    // The last run's guard may have stopped the context when it went.
    io.restart();
    auto guard = boost::asio::make_work_guard(io);
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    while (!done) io.run_one();
    if (failure) std::rethrow_exception(failure);
  }

  // The owner shares source `index` of the listed sources (0: the display).
  void startShare(bool control = false, std::size_t index = 0) {
    run(share->refreshSources());
    ASSERT_GT(share->sources.size(), index) << share->note;
    run(share->startShare(share->sources[index], control));
    ASSERT_TRUE(share->sharingEnabled) << share->note;
  }

  RTCResponse handle(Json request) { return run(share->handle(std::move(request))); }

  // The JSON reply of a request (null for a frame).
  Json reply(Json request) {
    const RTCResponse response = handle(std::move(request));
    const Json* object = std::get_if<Json>(&response.value());
    return object ? *object : Json();
  }

  // The operation's arguments with the signed envelope and the host context.
  static Json signedParams(std::string_view op, std::string_view contract, const Json& arguments,
                           const std::string& requestID, std::int64_t issued = kNow) {
    const Json statement =
        nodes_testing::statement(contract, op, arguments, requestID, kBinding, static_cast<std::uint64_t>(issued));
    Json params = arguments;
    const std::string text = statement.dump();
    params["_lumbra"] = nodes_testing::envelope_for(text, nodes_testing::sign_ed25519(text, signingKey()));
    params["_zorvik"] = Json{{"request_id", requestID}};
    return params;
  }

  static std::string& signingKey() {
    static std::string path;
    return path;
  }

  static Json operation(std::string_view op, Json params) { return Json{{"op", op}, {"params", std::move(params)}}; }

  // A signed "start_session" or "stop_session" request.
  static Json sessionRequest(std::string_view op, const Json& arguments, const std::string& requestID = newID()) {
    return operation(op, signedParams(op, kSessionContract, arguments, requestID));
  }

  // The nine arguments of a session on the current share.
  Json sessionArguments() const {
    return Json{{"room_id", room},
                {"session_id", sessionID},
                {"device_id", device},
                {"generation", share->generation},
                {"source_id", share->sourceID},
                {"broker_url", "wss://rooms.example.test/rtc"},
                {"controller_identity", "user-owner_1"},
                {"expires_at", kNow + 300},
                {"control", false}};
  }

  ShareState state() const {
    return ShareState{share->sharingEnabled,
                      share->captureActive,
                      share->generation,
                      share->sourceID,
                      share->session ? std::optional<Json>(share->session->object()) : std::nullopt,
                      readFile(root / "config" / "lumbra-rtc-local.json"),
                      readFile(root / "config" / "lumbra-rtc-session.json"),
                      fs::exists(socket())};
  }

  fs::path socket() const { return root / "nodes" / "lumbra-rtc" / "r.sock"; }
  fs::path journalFolder() const { return root / "nodes" / "lumbra-rtc" / "requests"; }
  fs::path journal(const std::string& requestID) const { return journalFolder() / (requestID + ".json"); }

  // The capture starts the simulated platform recorded.
  int streamStarts() const {
    int starts = 0;
    std::istringstream lines(readFile(scenario.string() + ".record"));
    for (std::string line; std::getline(lines, line);)
      if (auto entry = parse_json_strict(line); entry && entry->value("stream", "") == "start") ++starts;
    return starts;
  }

  zorvik::testing::TempDir dir;
  std::optional<server_testing::AsTestUser> as;
  fs::path root;
  fs::path scenario;
  Json scene;
  SimScreenPlatform sim;
  boost::asio::io_context io;
  std::shared_ptr<RTCShareController> share;
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
  std::string room = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  std::string sessionID = "1a2b3c4d-5e6f-4a8b-9c0d-e1f2a3b4c5d6";
  std::string device = "0b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b";
};

}  // namespace zorvik::screen::share_testing
