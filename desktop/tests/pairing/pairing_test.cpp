// Pairing in this process on the headless shell: the attempt runs fake
// helpers as real child processes that print lines of the helper's own line
// writer, its waits on a clock the test holds. The stand-ins `open` and
// `scutil` are taken from a copy of the bundle's libexec folder, where a test
// may put a fake `scutil`; each page opened is a line of the stand-ins'
// requests.log.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../bridge/fake_helpers.hpp"
#include "../watch/desk.hpp"
#include "common/fs.hpp"
#include "lumbra_bridge/helper/requests.hpp"
#include "lumbra_bridge/mock/fixtures.hpp"
#include "lumbra_ops/pairing.hpp"
#include "platform/linux/host_tools.hpp"
#include "protocol/json_line.hpp"

namespace zorvik::desktop {
namespace {

using nlohmann::json;
using testing::Desk;
using testing::FakeHelpers;
using testing::GateClock;
namespace fs = std::filesystem;
namespace host_tools = zorvik_core::platform::host_tools;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kCancelledMessage = "Setup was asked to start over. Nothing was enrolled.";

// Helper lines as the helper writes them.
std::string device_code(const std::string& code) {
  const std::string page = protocol::activation_addresses()[0];
  return lumbra::jsonLine({{"event", "device-code"},
                           {"userCode", code},
                           {"verificationUri", page},
                           {"verificationUriComplete", page + "?user_code=" + code},
                           {"expiresAt", kNow + 600}});
}
std::string page_of(const std::string& code) {
  return protocol::activation_addresses()[0] + "?user_code=" + code;
}
std::string progress(const std::string& stage) {
  return lumbra::jsonLine({{"event", "progress"}, {"stage", stage}});
}
std::string error(const std::string& code, const std::string& message, bool retryable = true) {
  return lumbra::jsonLine({{"event", "error"}, {"code", code}, {"message", message}, {"retryable", retryable}});
}
std::string complete(bool installed, bool shell = false) {
  return lumbra::jsonLine({{"event", "complete"},
                           {"installed", installed},
                           {"agentState", "running"},
                           {"deviceName", "Ada Mac"},
                           {"privilegedEnabled", false},
                           {"shellEnabled", shell}});
}
const std::string kExpired = error("ENROLLMENT_EXPIRED", "The device code expired. Nothing was enrolled.");
const std::string kDenied = error("ENROLLMENT_DENIED", "Approval was denied. Nothing was enrolled.", false);

// The shell line that prints `line` as it is.
std::string say(const std::string& line) {
  EXPECT_EQ(line.find('\''), std::string::npos) << line;
  return "printf '%s\\n' '" + line + "'\n";
}
// Waits in the shell itself (so SIGTERM reaches a trap) until `file` exists.
std::string await(const std::string& file) {
  return "while [ ! -e \"$d/" + file + "\" ]; do sleep 0.02; done\n";
}
// Counts each run in "$d/runs" and runs the body of its number; a run past
// the last body runs the last.
std::string by_run(const std::vector<std::string>& bodies) {
  std::string out = "n=$(( $(cat \"$d/runs\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/runs\"\ncase $n in\n";
  for (std::size_t i = 0; i < bodies.size(); ++i)
    out += (i + 1 == bodies.size() ? std::string("*") : std::to_string(i + 1)) + ")\n" + bodies[i] + ";;\n";
  return out + "esac\n";
}

std::string pairing_json(const Pairing& p) {
  JsonWriter w;
  write_pairing(w, p);
  return w.take();
}

// The session as each publish found it.
struct Seen {
  PairingSession session;
  bool running = false;
  std::uint8_t install_step = 0;
};

// The desk with its pairing, the stand-ins from a bundle copy, the page log
// and a record of every publish.
class PairingDesk {
 public:
  // A mock choice runs a mock helper of that scenario on the desk's clock.
  explicit PairingDesk(HelperChoice helper) {
    host_tools::set_stand_in_dir_for_test(std::nullopt);
    fs::create_directories(libexec_);
    for (const char* tool : {"open", "scutil"}) fs::copy_file(host_tools::tool(tool).path, libexec_ / tool);
    host_tools::set_stand_in_dir_for_test(libexec_);
    // The fakes' tools, and no xdg-open for the stand-in `open` to hand to.
    fs::create_directories(tools_.path());
    for (const char* t : {"cat", "env", "grep", "sort", "sleep", "kill"})
      fs::create_symlink(fs::path("/usr/bin") / t, tools_ / t);
    env_.set("ZORVIK_STANDIN_STATE_DIR", state_.path().string()).set("PATH", tools_.path().string());
    env_.set("ZORVIK_STANDIN_HOST_ROOT", (state_ / "host").string());
    name("Ada Mac");

    clock_->open();
    Lumbra::Options o;
    o.helper = std::move(helper);
    o.mock = std::holds_alternative<MockHelper>(o.helper);
    o.clock = clock_;
    desk_ = std::make_unique<Desk>(std::move(o));
    desk_->app().set_refresh_channel(refresh_);
    desk_->app().set_publisher([this] {
      desk_->publisher().publish();
      const Seen seen = desk_->app().with_state([](const Lumbra::Inner& s) {
        return Seen{s.pairing_session, s.pairing_running, s.stub.install_step};
      });
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      changed_.notify_all();
    });
    std::shared_ptr<mock::MockHelper> mock;
    if (const auto* m = std::get_if<MockHelper>(&desk_->app().helper()))
      mock = std::make_shared<mock::MockHelper>(m->scenario, clock_);
    pairings_ = std::make_unique<Pairings>(desk_->app(), PairingHelper{std::move(mock)});
  }
  ~PairingDesk() {
    pairings_.reset();
    desk_.reset();
    host_tools::set_stand_in_dir_for_test(std::nullopt);
  }

  // The stand-in `scutil` answers `name` through the host root.
  void name(const std::string& name) const {
    state_.write("host/etc/machine-info", "PRETTY_HOSTNAME=\"" + name + "\"\n");
  }
  // A fake `scutil` in the bundle copy in place of the stand-in.
  void fake_scutil(const std::string& body) const {
    fs::remove(libexec_ / "scutil");
    std::ofstream(libexec_ / "scutil") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(libexec_ / "scutil", fs::perms(0755));
  }

  Lumbra& app() { return desk_->app(); }
  Desk& desk() { return *desk_; }
  Pairings& pairings() { return *pairings_; }
  GateClock& clock() { return *clock_; }
  RefreshChannel& refresh() { return *refresh_; }

  // The first publish from now on whose session `match` takes.
  template <class F>
  Seen wait(F&& match) {
    std::unique_lock lock(mutex_);
    std::size_t at = from_;
    Seen found;
    const bool ok = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (; at < seen_.size(); ++at) {
        if (match(seen_[at])) {
          found = seen_[at];
          from_ = at + 1;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no such publish";
    return found;
  }
  Seen wait_phase(const std::string& phase_json) {
    return wait([&](const Seen& s) { return pairing_json(s.session.pairing) == phase_json; });
  }
  // Starts an attempt and returns the session once it let go.
  Seen start_and_finish() {
    EXPECT_TRUE(pairings_->start_pairing());
    return finished();
  }
  Seen finished() {
    return wait([](const Seen& s) { return !s.running; });
  }
  // Waits for the attempt's thread to end.
  void join() { pairings_ = std::make_unique<Pairings>(desk_->app(), PairingHelper{}); }
  // Every page opened, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::ifstream in(state_ / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Every phase a publish showed, as the view writes it, repeats removed.
  std::vector<std::string> phases() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : seen_) {
      const std::string p = pairing_json(s.session.pairing);
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }

 private:
  zorvik::testing::ScopedEnv env_;
  zorvik::testing::TempDir state_;
  zorvik::testing::TempDir bundle_;
  zorvik::testing::TempDir tools_;
  fs::path libexec_ = bundle_ / "Zorvik Lumbra.app/Contents/libexec/zorvik";
  std::shared_ptr<GateClock> clock_ = std::make_shared<GateClock>(kNow);
  std::shared_ptr<RefreshChannel> refresh_ = std::make_shared<RefreshChannel>();
  std::unique_ptr<Desk> desk_;
  std::unique_ptr<Pairings> pairings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::size_t from_ = 0;
};

std::string failed(pairing::FailureKind kind, const std::string& message, std::optional<std::string> code) {
  return pairing_json(pairing::Failed{kind, message, std::move(code)});
}
const std::string kContacting = R"({"phase":"contacting"})";
std::string waiting(const std::string& code) {
  return pairing_json(pairing::Waiting{code, kNow + 600});
}
using pairing::FailureKind;

TEST(Pairing, AnExpiredCodeIsReplacedThreeTimesWithoutReopeningThePageAndTheFourthFails) {
  const FakeHelpers helpers;
  std::vector<std::string> rounds;
  for (int i = 1; i <= 4; ++i)
    rounds.push_back(say(device_code("CODE-000" + std::to_string(i))) + say(progress("waiting-approval")) +
                     say(kExpired) + "exit 1\n");
  const fs::path helper = helpers.add("onboard", by_run(rounds));
  PairingDesk pd(RealHelper{helper});
  pd.name("  Ada's Mac  ");
  const Seen end = pd.start_and_finish();
  pd.join();

  EXPECT_EQ(helpers.recorded("onboard", "args"), "onboard\n--json\n");
  EXPECT_EQ(helpers.recorded("onboard", "input"), helper::pair_request("Ada's Mac"));
  EXPECT_EQ(zorvik::testing::read_all(helpers.path() / "runs"), "4\n");
  EXPECT_EQ(pairing_json(end.session.pairing),
            failed(FailureKind::expired, "The device code expired. Nothing was enrolled.", "CODE-0004"));
  // Each round showed its own code; the page opened is the first round's alone.
  const auto phases = pd.phases();
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(std::count(phases.begin(), phases.end(), waiting("CODE-000" + std::to_string(i))), 1) << i;
  EXPECT_EQ(pd.opened(), (std::vector<std::string>{"open " + page_of("CODE-0001")}));
  EXPECT_EQ(pd.refresh().pending(), 1u);
  // The page got the end in its view.
  const auto view = pd.desk().server().wait_for([&](const json& m) {
    return m.value("kind", "") == "event" &&
           m.at("payload").at("pairing") == json::parse(pairing_json(end.session.pairing)) &&
           m.at("payload").at("statusLine") != "Setting up…";
  });
  EXPECT_TRUE(view.has_value());
}

// The first run answers SIGTERM from its handler with the helper's
// cancellation, counts the signals and lingers so that a second would be
// counted; the second run waits for the test before it shows its code.
TEST(Pairing, ANewCodeWhileWaitingStopsTheHelperOnceRestartsAndOpensTheNewPageOnce) {
  const FakeHelpers helpers;
  const std::string first = "cancel() {\n" + say(error("ENROLLMENT_CANCELLED", kCancelledMessage)) + "}\n" +
                            "t=0\ntrap 't=$((t+1)); echo $t > \"$d/terms\"; [ $t -gt 1 ] || cancel' TERM\n" +
                            say(device_code("CODE-0001")) + say(progress("waiting-approval")) +
                            "while [ $t -eq 0 ]; do sleep 0.02; done\n" +
                            "i=0; while [ $i -lt 10 ]; do sleep 0.02; i=$((i+1)); done\nexit 1\n";
  const std::string second =
      await("go") + say(device_code("CODE-0002")) + say(progress("waiting-approval")) + say(kDenied) + "exit 1\n";
  PairingDesk pd(RealHelper{helpers.add("onboard", by_run({first, second}))});
  ASSERT_TRUE(pd.pairings().start_pairing());
  pd.wait_phase(waiting("CODE-0001"));

  ASSERT_TRUE(pd.pairings().new_code());
  // Asked again before the first took effect.
  EXPECT_EQ(pd.pairings().new_code(), std::unexpected(std::string("TOO_LATE")));
  pd.wait([](const Seen& s) { return s.session.helper_cancelled; });
  std::ofstream(helpers.path() / "go").close();
  const Seen end = pd.finished();
  pd.join();

  EXPECT_EQ(zorvik::testing::read_all(helpers.path() / "terms"), "1\n");
  EXPECT_EQ(zorvik::testing::read_all(helpers.path() / "runs"), "2\n");
  EXPECT_EQ(pairing_json(end.session.pairing),
            failed(FailureKind::denied, "Approval was denied. Nothing was enrolled.", "CODE-0002"));
  EXPECT_EQ(pd.opened(), (std::vector<std::string>{"open " + page_of("CODE-0001"), "open " + page_of("CODE-0002")}));
  // The new code showed at once as contacting, then the helper's cancellation.
  const auto phases = pd.phases();
  const std::vector<std::string> from_code(std::find(phases.begin(), phases.end(), waiting("CODE-0001")), phases.end());
  ASSERT_GE(from_code.size(), 4u);
  EXPECT_EQ(from_code[1], kContacting);
  EXPECT_EQ(from_code[2], failed(FailureKind::other, kCancelledMessage, std::nullopt));
  EXPECT_EQ(from_code[3], kContacting);
}

// Past approval the code cannot be replaced, and shell access that pairing
// never asked for makes the outcome unknown: no retry, no new start.
TEST(Pairing, AfterProvisioningANewCodeIsTooLateAndACompleteWithShellOnIsUnknown) {
  const FakeHelpers helpers;
  PairingDesk pd(RealHelper{
      helpers.add("onboard", by_run({say(device_code("CODE-0001")) + say(progress("waiting-approval")) +
                                     say(progress("provisioning")) + await("go") + say(progress("installing")) +
                                     say(progress("starting")) + say(complete(true, true)) + "exit 0\n"}))});
  ASSERT_TRUE(pd.pairings().start_pairing());
  pd.wait_phase(R"({"phase":"settingUp","stage":"provisioning"})");
  EXPECT_EQ(pd.pairings().new_code(), std::unexpected(std::string("TOO_LATE")));
  std::ofstream(helpers.path() / "go").close();
  const Seen end = pd.finished();
  pd.join();
  EXPECT_EQ(pairing_json(end.session.pairing), failed(FailureKind::unknown, "", std::nullopt));
  EXPECT_EQ(zorvik::testing::read_all(helpers.path() / "runs"), "1\n");

  ASSERT_TRUE(pd.pairings().start_pairing());  // refused quietly
  EXPECT_EQ(pd.pairings().new_code(), std::unexpected(std::string("NOT_PAIRING")));
  pd.join();
  EXPECT_EQ(zorvik::testing::read_all(helpers.path() / "runs"), "1\n");
  EXPECT_EQ(pd.app().with_state([](const Lumbra::Inner& s) { return pairing_json(s.pairing_session.pairing); }),
            failed(FailureKind::unknown, "", std::nullopt));
}

// Helpers that end the run some other way than the Part's answers: each
// attempt ends where a new one may start, or unknown when the helper may
// have set something up, and only a clean `complete` shows `installed`.
TEST(Pairing, ARunWithoutAFinalAnswerOrWithDoubtfulOutputEndsOtherOrUnknown) {
  struct Case {
    std::string name;
    std::string body;  // the one run's script; "" for a helper that is not there
    std::string end;
    std::size_t pages;
  };
  const std::string code = say(device_code("CODE-0001")) + say(progress("waiting-approval"));
  const std::vector<Case> cases{
      {"exits 0 without complete", code + "exit 0", failed(FailureKind::other, "", "CODE-0001"), 1},
      {"exits 0 without complete after provisioning", code + say(progress("provisioning")) + "exit 0",
       failed(FailureKind::unknown, "", std::nullopt), 1},
      {"prints nothing", "exit 0", failed(FailureKind::other, "", std::nullopt), 0},
      {"cannot be started", "", failed(FailureKind::other, "", std::nullopt), 0},
      {"dies from a signal while waiting", code + "kill -9 $$", failed(FailureKind::unknown, "", "CODE-0001"), 1},
      {"two codes: the first page alone", code + say(device_code("CODE-0002")) + say(kDenied) + "exit 1",
       failed(FailureKind::denied, "Approval was denied. Nothing was enrolled.", "CODE-0002"), 1},
      {"complete before any code", say(complete(true)) + "exit 0", R"({"phase":"installed","deviceName":"Ada Mac"})",
       0},
      {"complete twice, the second not installed", code + say(complete(true)) + say(complete(false)) + "exit 0",
       failed(FailureKind::other, "", std::nullopt), 1},
      {"a code after set-up started", say(progress("provisioning")) + code + "exit 0",
       failed(FailureKind::unknown, "", "CODE-0001"), 1},
      {"an unreadable line, then an expired code: not replaced",
       code + "echo '{\"event\":\"progress\"'\n" + say(kExpired) + "exit 1",
       failed(FailureKind::expired, "The device code expired. Nothing was enrolled.", "CODE-0001"), 1},
      {"an error after complete keeps installed", code + say(complete(true)) + say(kDenied) + "exit 1",
       R"({"phase":"installed","deviceName":"Ada Mac"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeHelpers helpers;
    const fs::path helper = c.body.empty() ? helpers.path() / "missing" : helpers.add("onboard", by_run({c.body}));
    PairingDesk pd(RealHelper{helper});
    const Seen end = pd.start_and_finish();
    pd.join();
    EXPECT_EQ(pairing_json(end.session.pairing), c.end);
    EXPECT_EQ(pd.opened().size(), c.pages);
    if (!c.body.empty()) {
      EXPECT_EQ(zorvik::testing::read_all(helpers.path() / "runs"), "1\n");
    }
  }
}

// A helper that never answers again ends at the run's limit on the app's
// clock: unknown, with the code that was on screen.
TEST(Pairing, AHelperThatHangsEndsUnknownAtTheLimit) {
  const FakeHelpers helpers;
  PairingDesk pd(RealHelper{helpers.add("onboard", say(device_code("CODE-0001")) + await("never"))});
  ASSERT_TRUE(pd.pairings().start_pairing());
  pd.wait_phase(waiting("CODE-0001"));
  pd.clock().sleep_for(std::chrono::seconds(900));
  const Seen end = pd.finished();
  pd.join();
  EXPECT_EQ(pairing_json(end.session.pairing), failed(FailureKind::unknown, "", "CODE-0001"));
  EXPECT_FALSE(testing::exists(helpers.pid("onboard")));
}

// Quit from the tray while the code waits for approval: the helper is
// killed before it could store anything, the phase is idle again.
TEST(Pairing, QuitWhileWaitingKillsTheHelperAndLeavesTheAppIdle) {
  const FakeHelpers helpers;
  PairingDesk pd(
      RealHelper{helpers.add("onboard", "trap 'echo term > \"$d/terms\"' TERM\n" + say(device_code("CODE-0001")) +
                                            say(progress("waiting-approval")) + await("approved") +
                                            "echo enrolled > \"$d/stored\"\n" + say(complete(true)))});
  ASSERT_TRUE(pd.pairings().start_pairing());
  pd.wait_phase(waiting("CODE-0001"));
  const pid_t child = helpers.pid("onboard");
  ASSERT_TRUE(testing::exists(child));

  pd.desk().server().send({{"kind", "menu"}, {"id", "quit"}});
  EXPECT_EQ(pd.desk().quit_status(), 0);
  EXPECT_TRUE(pd.app().pairing_abandon.load());
  const Seen end = pd.finished();
  pd.join();
  std::ofstream(helpers.path() / "approved").close();
  EXPECT_EQ(pairing_json(end.session.pairing), R"({"phase":"idle"})");
  EXPECT_FALSE(testing::exists(child));
  EXPECT_FALSE(fs::exists(helpers.path() / "terms"));
  EXPECT_FALSE(fs::exists(helpers.path() / "stored"));
  EXPECT_FALSE(pd.app().with_state([](const Lumbra::Inner& s) { return s.status.has_value(); }));
}

// The commands' refusals in their order, each leaving the session and the
// stop flag as they were; a start that has nothing to do succeeds.
TEST(Pairing, TheCommandsRefuseInTheirOrderAndChangeNothing) {
  const Status installed = zorvik::testing::must(read_status(mock::fixture("status-ready").text));
  struct Case {
    std::string name;
    bool helper = true;
    bool installed = false;
    bool running = true;
    Pairing phase = pairing::Waiting{"CODE-0001", {}};
    bool setup_started = false;
    bool new_code_requested = false;
    std::string refusal;
  };
  const pairing::Failed unknown{FailureKind::unknown, "", std::nullopt};
  const std::vector<Case> cases{
      {.name = "no helper", .helper = false, .installed = true, .refusal = "UNSUPPORTED"},
      {.name = "installed", .installed = true, .running = false, .phase = unknown, .refusal = "ENROLLED"},
      {.name = "no attempt", .running = false, .phase = unknown, .refusal = "NOT_PAIRING"},
      {.name = "unknown", .phase = unknown, .refusal = "UNKNOWN_OUTCOME"},
      {.name = "contacting", .phase = pairing::Contacting{}, .refusal = "TOO_LATE"},
      {.name = "set-up started", .setup_started = true, .refusal = "TOO_LATE"},
      {.name = "asked already", .new_code_requested = true, .refusal = "TOO_LATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lumbra::Options o;
    o.helper = c.helper ? HelperChoice{RealHelper{"/nonexistent/helper"}} : HelperChoice{NoHelper{}};
    const Lumbra app(std::move(o));
    app.with_state([&](Lumbra::Inner& s) {
      if (c.installed) s.status = installed;
      s.pairing_running = c.running;
      s.pairing_session.pairing = c.phase;
      s.pairing_session.setup_started = c.setup_started;
      s.pairing_session.new_code_requested = c.new_code_requested;
      s.pairing_session.activation_url = "https://x/activate";
    });
    const auto before = app.with_state([](const Lumbra::Inner& s) { return pairing_json(s.pairing_session.pairing); });
    EXPECT_EQ(new_code(app), std::unexpected(c.refusal));
    EXPECT_FALSE(app.pairing_stop.load());
    Pairings pairings(app, {});
    const auto started = pairings.start_pairing();
    app.with_state([&](const Lumbra::Inner& s) {
      // Each case has an attempt running, an unknown outcome or an
      // installed Mac: a start does nothing there.
      if (!c.helper) {
        EXPECT_EQ(started, std::unexpected(std::string("UNSUPPORTED")));
      } else {
        EXPECT_TRUE(started);
      }
      EXPECT_EQ(pairing_json(s.pairing_session.pairing), before);
      EXPECT_EQ(s.pairing_session.activation_url, "https://x/activate");
      EXPECT_EQ(s.pairing_running, c.running);
    });
  }
}

// The mock's scripted onboarding on the app's clock, then the status
// watcher's turn and the mock's install progress.
TEST(Pairing, TheMockPairsThenAsksForARefreshAndStartsItsProgress) {
  PairingDesk pd(MockHelper{0});
  ::testing::internal::CaptureStderr();
  const Seen end = pd.start_and_finish();
  pd.join();
  EXPECT_EQ(pairing_json(end.session.pairing), R"({"phase":"installed","deviceName":"Robin's MacBook Air"})");
  EXPECT_EQ(pd.refresh().pending(), 1u);
  const Seen progressed = pd.wait([](const Seen& s) { return s.install_step == 5; });
  EXPECT_FALSE(progressed.running);
  // The mock opens no page; it says which it would have opened.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(pd.opened().empty());
  EXPECT_NE(err.find("zorvik-lumbra-desktop: mock would open https://"), std::string::npos) << err;
}

// The computer name: the stand-in `scutil` over a fixture root, and fakes
// in its place in the bundle copy.
TEST(Pairing, TheComputerNameIsTrimmedAndCheckedOrMac) {
  struct Case {
    std::string name;
    std::optional<std::string> fixture;  // PRETTY_HOSTNAME for the stand-in
    std::string fake;                    // else this fake's script
    std::string expected;
  };
  std::string wide80;
  for (int i = 0; i < 80; ++i) wide80 += "\xC3\xA9";
  const std::vector<Case> cases{
      {"spaces and a line feed trimmed", "  Ada's Mac  ", "", "Ada's Mac"},
      {"80 characters of two bytes kept", wide80, "", wide80},
      {"81 characters", std::nullopt, "printf '%s\\n' " + std::string(81, 'a'), "Mac"},
      {"80 characters", std::nullopt, "printf '%s\\n' " + std::string(80, 'a'), std::string(80, 'a')},
      {"a tab inside", std::nullopt, "printf 'Ada\\tMac\\n'", "Mac"},
      {"a delete inside", std::nullopt, "printf 'Ada\\177Mac\\n'", "Mac"},
      {"empty", std::nullopt, "printf '\\n'", "Mac"},
      {"only spaces", std::nullopt, "printf '   \\n'", "Mac"},
      {"failing", std::nullopt, "echo Ada; exit 1", "Mac"},
  };
  PairingDesk pd(NoHelper{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fixture) {
      pd.name(*c.fixture);
    } else {
      pd.fake_scutil(c.fake);
    }
    EXPECT_EQ(computer_name(), c.expected);
  }
}

}  // namespace
}  // namespace zorvik::desktop
