// The owner's share end to end, everything as the test user on one Xvfb
// with one broker and one room server: the screen host program shares the
// main display from its standard input; a signed start_session over r.sock
// opens an RTC session; on the cloud's join cue the whole agent, signed in
// slot a, joins the room and the room decodes the display's colour; the
// host's "stop" ends the room session, closes r.sock and leaves the quiet
// approval that the rtc plug-in's status reports. The rtc plug-in runs in
// the agent's own invoke child against the real host.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "execution_signing.hpp"
#include "host_process.hpp"
#include "installed_plugin.hpp"
#include "testing/agent_program.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"
#include "testing/room_server.hpp"
#include "testing/test_pki.hpp"
#include "testing/x_test_client.hpp"

namespace zorvik::screen {
namespace {

using zorvik::testing::eventually;
using zorvik::testing::must;

constexpr const char* kSecret = "room-server-test-secret";
constexpr const char* kJoinTopic = "/zorvik/dev-1/rtc/control/join";
constexpr const char* kBinding = "binding-e2e";
constexpr const char* kRoom = "6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34";
constexpr const char* kDevice = "a3d5f7b9-2c4e-4a6b-8d0f-1e3a5c7b9d2f";
constexpr const char* kController = "user-alice";
constexpr const char* kSessionContract = "lumbra-rtc@1.0.0";
constexpr const char* kStreamContract = "lumbra-rtc@1.1.0";
// The main display's colour, as the test X client paints it, and as BGR.
constexpr const char* kColour = "2080e0";
constexpr std::uint8_t kRed = 0x20, kGreen = 0x80, kBlue = 0xe0;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A fresh lower-case UUID text.
std::string uuid() {
  auto text = zorvik::read_file("/proc/sys/kernel/random/uuid");
  return text ? text->substr(0, 36) : std::string();
}

// `arguments` with the cloud's envelope for `op` under `contract` and the
// node host's context, as a request reaches the host.
Json signed_params(const std::string& op, const std::string& contract, const Json& arguments,
                   const std::string& request_id) {
  Json params = arguments;
  params["_lumbra"] = nodes_testing::signed_envelope(
      nodes_testing::statement(contract, op, arguments, request_id, kBinding, static_cast<std::uint64_t>(now())));
  params["_zorvik"] = {{"request_id", request_id}};
  return params;
}

// The JSON object of `text`; an empty one for anything else.
Json object(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  return v.is_object() ? v : Json::object();
}

// Within `tolerance` of each other (the room decodes a lossy VP8 stream).
bool near(std::uint8_t a, std::uint8_t b, int tolerance = 24) {
  return std::abs(int(a) - int(b)) <= tolerance;
}

// Everything the cases share: the display painted in one colour, the
// broker, the room server, the install root under the host's home with the
// read policy, the signed agent in slot a and the rtc plug-in in the
// registry, the host program and the whole agent.
class RtcShare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !::getpwnam(kUser)) return;
    s_ = new Shared();
    s_->display = must(zorvik::testing::DisplaySession::start());
    s_->painter = must(zorvik::testing::XTestClient::start(*s_->display, std::string(kUser)));
    const zorvik::testing::XTestWindow screen{
        .x = 0, .y = 0, .width = s_->display->width(), .height = s_->display->height(), .colours = {kColour}};
    (void)must(s_->painter->map(screen));
    s_->broker = must(zorvik::testing::MosquittoBroker::start());
    auto ca = must(zorvik::testing::TestCa::create());
    s_->room = must(zorvik::testing::RoomServer::start(ca, kSecret));

    s_->host = std::make_unique<HostProcess>(
        std::vector<std::string>{zorvik::testing::bin_path("zorvik-lumbra-screen").string()},
        must(s_->display->child_env_for(kUser)));
    (void)s_->host->line(1);
    s_->root = s_->host->home() / "Library/Application Support/ZorvikLumbra";
    bool prepared = false;
    prepare_root(ca, prepared);
    if (!prepared) return;

    const fs::path agent = s_->root / "slots/a/zorvik-agent";
    s_->agent = std::make_unique<zorvik::testing::AgentProgram>(
        *s_->broker, zorvik::testing::AgentProgramOptions{.sections = "rtc:\n  default_room: lobby\n",
                                                          .root = s_->root,
                                                          .program = agent,
                                                          .user = std::string(kUser),
                                                          .env = {{"HOME", s_->host->home().string()},
                                                                  {"SSL_CERT_FILE", (s_->trust / "ca.pem").string()},
                                                                  {"XDG_CACHE_HOME", (s_->trust / "cache").string()}}});
    ASSERT_TRUE(s_->broker->wait_for_log("/zorvik/dev-1/rtc/control/#", 30s)) << s_->agent->process().err();
    s_->ready = true;
  }

  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  void SetUp() override {
    if (!s_) GTEST_SKIP() << "needs root and the user " << kUser;
    ASSERT_TRUE(s_->ready) << "the shared set-up failed";
  }

  // The folders the host and the agent check, the read policy, the trust
  // for the room server, the signed agent in slot a behind slots/current,
  // the rtc plug-in in the registry; everything the test user's.
  static void prepare_root(const zorvik::testing::TestCa& ca, bool& done) {
    for (const char* d : {"config", "nodes", "data", "dll", "slots/a"}) fs::create_directories(s_->root / d);
    must_write(s_->root / "config/lumbra-read-policy.json",
               Json{{"schema", 1}, {"readApproved", true}, {"bindingId", kBinding}}.dump());
    const fs::path agent = s_->root / "slots/a/zorvik-agent";
    fs::copy_file(zorvik::testing::bin_path("zorvik-agent"), agent);
    zorvik::testing::RunOptions sign;
    sign.args = {ZORVIK_CODESIGN_SIGN_TOOL, "--key", std::string(ZORVIK_CODESIGN_KEY_DIR) + "/team-private.pem",
                 agent.string()};
    const auto signing = zorvik::testing::run_process(sign);
    ASSERT_EQ(signing.status, 0) << signing.err;
    fs::create_directory_symlink("a", s_->root / "slots/current");
    nodes_testing::install_plugin(ZORVIK_LUMBRA_RTC, s_->root / "dll/liblumbra_rtc.so", s_->root, "lumbra-rtc",
                                  "1.1.0");
    ASSERT_TRUE(zorvik::testing::write_pem(s_->trust / "ca.pem", ca.cert_pem()));
    fs::permissions(s_->trust.path(), fs::perms(0755));
    // Everything below the home folder is the user's: folders 0700, files
    // 0600, the agent and the plug-in executable.
    const passwd* pw = ::getpwnam(kUser);
    for (const auto& entry : fs::recursive_directory_iterator(s_->host->home())) {
      const fs::path& p = entry.path();
      ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
      if (entry.is_symlink()) continue;
      const bool program = p == agent || p.extension() == ".so";
      fs::permissions(p, fs::perms(entry.is_directory() || program ? 0700 : 0600));
    }
    done = true;
  }
  static void must_write(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(zorvik::write_file_atomic(p, text, 0600).has_value()) << p;
  }

  static fs::path socket_path() { return s_->root / "nodes/lumbra-rtc/r.sock"; }
  static Json file(const std::string& name) {
    auto text = zorvik::read_file(s_->root / "config" / name);
    return object(text ? *text : "");
  }

  // One request line over r.sock from the test user, through the agent's
  // own checked connection; the host's reply object.
  static Json socket_request(const Json& request) {
    zorvik::testing::RunOptions o;
    o.args = {ZORVIK_SCREEN_AGENT_PROBE, "raw", request.dump()};
    o.env = {{"ZORVIK_ROOT", s_->root.string()}};
    o.run_as_user = kUser;
    const auto run = zorvik::testing::run_process(o);
    const auto space = run.out.find(' ');
    if (run.status != 0 || space == std::string::npos) return Json{{"probe", run.out + run.err}};
    std::string hex = run.out.substr(space + 1);
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    auto bytes = zorvik::hex_decode(hex);
    return bytes ? object(*bytes) : Json{{"probe", run.out}};
  }

  // The rtc plug-in's `op` through `zorvik-agent __invoke-node` as the test
  // user: its code and message.
  static std::pair<std::int64_t, std::string> plugin(const std::string& op, const Json& params,
                                                     const std::string& request_id = uuid()) {
    const Json command = {{"protocol_version", 1},  {"request_id", request_id},
                          {"domain", "lumbra-rtc"}, {"op", op},
                          {"params", params},       {"context", {{"source", "control"}}}};
    const Json answer = nodes_testing::run_agent(kUser, s_->root, {"__invoke-node"}, command.dump(), s_->host->home());
    return {answer.value("return_code", -1), answer.value("return_message", std::string())};
  }
  static Json plugin_status() {
    auto [code, message] = plugin("get_status", Json::object());
    EXPECT_EQ(code, 0) << message;
    return object(message);
  }

  // The owner shares the main display (by default view only), as the app
  // asks the host; the share's generation.
  static std::string share(const std::string& line = R"({"command":"share","source":"main","control":false})") {
    s_->host->send(line + "\n");
    EXPECT_TRUE(eventually(
        [] { return fs::exists(socket_path()) && file("lumbra-rtc-local.json").value("enabled", false); }, 30s))
        << s_->host->process().out();
    return file("lumbra-rtc-local.json").value("generation", std::string());
  }
  static void stop() {
    s_->host->send(R"({"command":"stop"})"
                   "\n");
  }

  struct Shared {
    zorvik::testing::TempDir trust;
    std::unique_ptr<zorvik::testing::DisplaySession> display;
    std::unique_ptr<zorvik::testing::XTestClient> painter;
    std::unique_ptr<zorvik::testing::MosquittoBroker> broker;
    std::unique_ptr<zorvik::testing::RoomServer> room;
    std::unique_ptr<HostProcess> host;
    fs::path root;
    std::unique_ptr<zorvik::testing::AgentProgram> agent;
    bool ready = false;

    ~Shared() {
      // The agent before the host and the room it talks to; the display last.
      agent.reset();
      host.reset();
      room.reset();
      broker.reset();
      painter.reset();
      display.reset();
    }
  };
  static Shared* s_;
};

RtcShare::Shared* RtcShare::s_ = nullptr;

// The plug-in's answers with the real host: its own advice while nothing
// is shared, the host's answers (envelope checked there) while a share runs.
TEST_F(RtcShare, PluginInTheInvokeChildAgainstTheHost) {
  ASSERT_FALSE(fs::exists(socket_path()));
  const Json view = {{"room_id", kRoom},
                     {"session_id", uuid()},
                     {"device_id", kDevice},
                     {"generation", uuid()},
                     {"controller_identity", kController},
                     {"broker_url", s_->room->url()},
                     {"expires_at", now() + 600}};
  EXPECT_EQ(plugin("start_stream", view), std::make_pair(std::int64_t{4}, std::string("Start a screen share first.")));

  // Screen & control on: the standing share of the main display.
  const std::string generation = share(R"({"command":"on"})");
  // Requests whose _zorvik the node host fills with the invocation's id.
  auto signed_call = [](const std::string& op, const Json& arguments, bool tamper = false) {
    const std::string id = uuid();
    Json params = signed_params(op, kStreamContract, arguments, id);
    params.erase("_zorvik");
    if (tamper) params["expires_at"] = now() + 601;
    return plugin(op, params, id);
  };
  Json stream_view = view;
  stream_view["generation"] = generation;
  const Json stop_view = {{"session_id", view["session_id"]}, {"generation", generation}};
  struct Case {
    const char* name;
    std::function<std::pair<std::int64_t, std::string>()> call;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Verified by the host, then refused there: no tools share runs.
      {"start_stream", [&] { return signed_call("start_stream", stream_view); }, 4, "Start a screen share first."},
      {"start_stream changed after signing", [&] { return signed_call("start_stream", stream_view, true); }, 4,
       "RTC authorization does not match this device/request or has expired."},
      {"stop_stream", [&] { return signed_call("stop_stream", stop_view); }, 4,
       "That live view is not the one running on this computer."},
      {"stop_stream unsigned", [&] { return plugin("stop_stream", stop_view); }, 4,
       "Fresh signed RTC authorization required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), std::make_pair(c.code, c.message));
  }
  // Refused before the journal: nothing recorded.
  const fs::path journal = s_->root / "nodes/lumbra-rtc/requests";
  EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal));

  // The status is the host's stream_status: a host that knows it is never
  // asked get_status, and an owner's share is no live view.
  const Json status = plugin_status();
  EXPECT_EQ(status.value("version", ""), "1.1.0") << status;
  EXPECT_EQ(status.value("app_ready", false), true) << status;
  EXPECT_EQ(status.value("sharing_enabled", true), false) << status;
  EXPECT_EQ(status.value("binding_id", ""), kBinding) << status;

  s_->host->send(R"({"command":"off"})"
                 "\n");
  EXPECT_TRUE(eventually([] { return !fs::exists(socket_path()); }, 30s));
}

TEST_F(RtcShare, OwnersShareReachesTheRoomUntilTheOwnerStops) {
  const std::string generation = share();
  ASSERT_FALSE(generation.empty());
  const std::string session = uuid();
  const Json arguments = {{"room_id", kRoom},
                          {"session_id", session},
                          {"device_id", kDevice},
                          {"generation", generation},
                          {"source_id", file("lumbra-rtc-local.json").value("source_id", "")},
                          {"broker_url", s_->room->url()},
                          {"controller_identity", kController},
                          {"expires_at", now() + 600},
                          {"control", false}};
  const Json started = socket_request(
      {{"op", "start_session"}, {"params", signed_params("start_session", kSessionContract, arguments, uuid())}});
  ASSERT_EQ(started.value("code", -1), 0) << started;
  const Json result = object(started.value("message", std::string()));
  EXPECT_EQ(result.value("session_id", ""), session) << result;
  EXPECT_EQ(result.value("capture_active", false), true) << result;

  // The cloud's cue with the device token; the room decodes the display.
  const Json claims = {{"video", {{"room", kRoom}}},
                       {"sub", std::string("device-") + kDevice},
                       {"attributes", {{"vantrel.role", "device"}}},
                       {"exp", now() + 3600}};
  const Json cue = {
      {"action", "join"},
      {"data",
       {{"room_id", kRoom}, {"token", zorvik::testing::hs256_token(kSecret, claims)}, {"url", s_->room->url()}}}};
  ASSERT_TRUE(s_->broker->publish(kJoinTopic, cue.dump()).has_value());
  // Every layer decoded so far ends in the display's colour.
  auto layers = [] {
    std::string out;
    for (const auto& l : s_->room->layers())
      out += fmt::format("{}x{} frames {} bgr {} {} {}; ", l.width, l.height, l.frames, l.blue, l.green, l.red);
    return out;
  };
  auto coloured = [] {
    std::size_t decoded = 0;
    for (const auto& layer : s_->room->layers()) {
      if (layer.frames == 0) continue;
      if (!near(layer.red, kRed) || !near(layer.green, kGreen) || !near(layer.blue, kBlue)) return false;
      ++decoded;
    }
    return decoded > 0;
  };
  ASSERT_TRUE(eventually(coloured, 30s)) << layers() << s_->agent->process().err();
  ASSERT_EQ(s_->room->joins().size(), 1u);
  EXPECT_EQ(s_->room->joins()[0].room, kRoom);

  // The socket's own status shows the owner's session; the plug-in's shows
  // live views only, and there is none.
  const Json host_status = socket_request({{"op", "get_status"}, {"params", Json::object()}});
  ASSERT_EQ(host_status.value("code", -1), 0) << host_status;
  const Json own = object(host_status.value("message", std::string()));
  EXPECT_EQ(own.value("session_id", ""), session) << own;
  EXPECT_EQ(own.value("room_id", ""), kRoom) << own;
  EXPECT_EQ(own.value("capture_active", false), true) << own;
  EXPECT_EQ(own.value("sharing_enabled", false), true) << own;
  const Json view = plugin_status();
  EXPECT_EQ(view.value("session_id", "?"), "") << view;
  EXPECT_EQ(view.value("sharing_enabled", true), false) << view;

  // The owner stops: the ended session file ends the room session at the
  // agent's next lease turn, r.sock goes, and the quiet approval carries a
  // new generation that the plug-in reports from the file.
  const std::size_t closes = s_->room->closes();
  stop();
  EXPECT_TRUE(eventually([] { return !fs::exists(socket_path()); }, 30s));
  EXPECT_TRUE(eventually([&] { return s_->room->closes() > closes && s_->room->open_connections() == 0; }, 30s))
      << s_->agent->process().err();
  // The stop revokes more than once; the plug-in's status follows the file
  // once the host is done.
  Json fallback;
  EXPECT_TRUE(eventually(
      [&] {
        fallback = plugin_status();
        return fallback.value("generation", "") == file("lumbra-rtc-local.json").value("generation", "?");
      },
      30s))
      << fallback;
  EXPECT_EQ(fallback.value("app_ready", true), false) << fallback;
  EXPECT_NE(fallback.value("generation", ""), generation);
  const Json quiet = file("lumbra-rtc-local.json");
  EXPECT_EQ(quiet.value("enabled", true), false) << quiet;
  EXPECT_EQ(quiet.value("source_id", "?"), "") << quiet;
  EXPECT_EQ(file("lumbra-rtc-session.json"), (Json{{"enabled", false}, {"schema", 1}}));
}

}  // namespace
}  // namespace zorvik::screen
