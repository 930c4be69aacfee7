// Onboarding against a cloud played by an HTTPS server on port 443 of
// loopback (device authorisation, token, enrolment, device status), with
// the build's app bundle as the app, the launchctl stand-in's GUI domain of
// the test user running the launcher and the placed agent, and a TLS
// mosquitto the enrolment answer names. One fresh run of the built helper
// goes all the way to a connected agent; the other cases call the command
// in a process of the test user, some of them killed at a named step.
#include "install/onboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "install/agent_job.hpp"
#include "install/launchd_jobs.hpp"
#include "job_domain_fixture.hpp"
#include "onboarding_cloud.hpp"
#include "protocol/line_output.hpp"
#include "root_builder.hpp"
#include "session/cloud_addresses.hpp"
#include "session/build_settings.hpp"
#include "session/commands.hpp"
#include "session/live_network_client.hpp"
#include "session/release.hpp"
#include "support/architecture.hpp"

namespace zorvik::lumbra::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zorvik::testing::HttpsServer;
using zorvik::testing::read_all;

constexpr const char* kJournalUnknown =
    "ENROLLMENT_UNKNOWN|Enrollment outcome is unknown. A new enrollment was not started and the previous attempt "
    "was not retried.|final|unknown";

json request(bool startAtLogin = false, bool automaticUpdates = false) {
  return json{{"deviceName", "Ana's Mac"},
              {"approvedRoots", json::array()},
              {"consent",
               {{"readFiles", false},
                {"shell", false},
                {"privileged", false},
                {"startAtLogin", startAtLogin},
                {"automaticUpdates", automaticUpdates}}}};
}

// What one onboard printed and how it ended.
struct Outcome {
  std::string result;  // "ok" or the failure text
  std::vector<json> lines;
  std::string extra;  // what the run reported beside
  // The "event" (and "stage") of each line.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& line : lines)
      out.push_back(line.value("event", "") + (line.contains("stage") ? " " + line["stage"].get<std::string>() : ""));
    return out;
  }
};

class Onboard : public JobDomainFixture {
 protected:
  void SetUp() override {
    JobDomainFixture::SetUp();
    if (IsSkipped()) return;
    cloud_ = std::make_unique<OnboardingCloud>();
    server_ = &cloud_->server();
    cloudCA_ = dir_.path() / "cloud-ca.pem";
    fs::copy_file(server_->ca_cert_path(), cloudCA_);
    fs::permissions(cloudCA_, fs::perms(0644));
  }
  void TearDown() override {
    JobDomainFixture::TearDown();
    cloud_.reset();
  }

  json answer(const std::string& server, bool shellEnabled = false) const { return cloud_->answer(server, shellEnabled); }
  void answerEnrolment(int status, const json& body) { cloud_->answerEnrolment(status, body); }
  std::string startBroker() { return cloud_->startBroker(); }
  zorvik::testing::MosquittoBroker& broker() const { return *cloud_->broker(); }

  fs::path bundledHelper() const { return fs::path(ZORVIK_LUMBRA_BUNDLE) / "Contents/Helpers/zorvik-lumbra-helper"; }

  // The test user's world as the bundled helper has it, reaching the cloud.
  LumbraEnvironment helperEnvironment() const {
    auto env = jobs();
    env.now = [] { return std::chrono::system_clock::now(); };
    env.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    env.livenessWindow = 1.0;
    env.architecture = nativeArchitecture();
    env.helperPath = bundledHelper().string();
    env.fileExists = [](const std::string& path) { return fs::exists(path); };
    env.verifier = [] { return releaseVerifier(build::releasePublicKey()); };
    env.http = std::make_shared<LiveNetworkClient>(cloudCA_.string());
    return env;
  }

  // One onboard in a process of the test user; `tweak` adjusts the world and
  // `after` reports on it once the command has ended.
  Outcome onboardOnce(const json& body = request(), const std::function<void(LumbraEnvironment&)>& tweak = {},
                      const std::function<std::string()>& after = {}) const {
    server_->wait_idle();
    const std::string text = asTestUser([&] {
      auto output = std::make_shared<CaptureOutput>();
      auto env = helperEnvironment();
      env.output = output;
      if (tweak) tweak(env);
      std::string result = "ok";
      for (const auto& entry : commandTable()) {
        if (entry.name != "onboard") continue;
        CommandContext context{entry, body};
        try {
          onboard(env, context);
        } catch (const LumbraFailure& f) {
          result = failureText(f);
        }
      }
      json out{{"result", result}, {"lines", output->lines}, {"extra", after ? after() : ""}};
      return out.dump();
    });
    const json out = json::parse(text);
    Outcome outcome{out["result"].get<std::string>(), {}, out["extra"].get<std::string>()};
    for (const auto& line : out["lines"]) outcome.lines.push_back(json::parse(line.get<std::string>()));
    return outcome;
  }

  std::optional<json> journal() const {
    const fs::path path = root_ / "config/enrollment-journal.json";
    if (!fs::exists(path)) return std::nullopt;
    return json::parse(read_all(path));
  }
  std::string agentProbe() const {
    return asTestUser([&] {
      const auto probe = probeService(jobs(), AgentLabel::agent());
      return probe.state + (probe.pid ? " " + std::to_string(*probe.pid) : "");
    });
  }
  // What the agent wrote, for a failure's message.
  std::string agentLogs() const {
    std::string out;
    for (const char* name : {"logs/startup-error.log", "logs/zorvik-agent.log"})
      if (fs::exists(root_ / name)) out += "\n" + std::string(name) + ":\n" + read_all(root_ / name);
    return out;
  }
  std::size_t enrolmentPosts() const { return server_->hits("/api/enrollment"); }
  std::size_t signIns() const { return server_->hits("/oauth/device_authorization"); }

  std::unique_ptr<OnboardingCloud> cloud_;
  HttpsServer* server_ = nullptr;
  fs::path cloudCA_;
};

TEST_F(Onboard, AFreshRunOfTheHelperEndsWithTheAgentConnectedUnderTheLauncher) {
  const std::string address = startBroker();
  // The built helper trusts this file beside the system's roots.
  std::error_code ec;
  fs::remove(ZORVIK_LUMBRA_TEST_CA, ec);
  fs::copy_file(cloudCA_, ZORVIK_LUMBRA_TEST_CA);
  fs::permissions(ZORVIK_LUMBRA_TEST_CA, fs::perms(0644));
  const fs::path documents = home_ / "Documents";
  fs::create_directory(documents);
  fs::permissions(documents, fs::perms(0700));
  chownTo(documents, "zorvik-test");
  json body = request();
  body["approvedRoots"] = {documents.string()};
  body["consent"]["readFiles"] = true;

  server_->wait_idle();
  const HelperRun run =
      runHelper(bundledHelper(), "onboard", body.dump(), home_, {{"ZORVIK_STANDIN_STATE_DIR", state_.string()}});
  ASSERT_EQ(run.status, 0) << run.out << run.err << agentLogs();
  std::vector<std::string> events;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line);
    events.push_back(event["event"].get<std::string>() + " " + event.value("stage", ""));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"device-code ", "progress waiting-approval", "progress provisioning",
                                              "progress installing", "progress starting", "complete "}));
  EXPECT_EQ(run.last(), (json{{"event", "complete"},
                              {"installed", true},
                              {"agentState", "running"},
                              {"deviceName", "Ana's Mac"},
                              {"privilegedEnabled", false},
                              {"shellEnabled", false}}));

  // launchd runs the launcher, which became slot a's agent in its process,
  // and that agent reached the broker the enrolment named.
  const std::string probe = agentProbe();
  ASSERT_TRUE(probe.starts_with("running ")) << probe;
  const std::string pid = probe.substr(8);
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), root_ / "slots/a/zorvik-agent");
  ASSERT_TRUE(broker().wait_for_log("Received PUBLISH from dev-1", 60s)) << read_all(root_ / "logs/zorvik-agent.log");

  const InstallState state = readState();
  EXPECT_TRUE(state.enrolled);
  EXPECT_FALSE(state.intentionallyStopped);
  EXPECT_EQ(state.bindingId, "bind-9");
  EXPECT_EQ(state.deviceName, "Ana's Mac");
  EXPECT_EQ(state.approvedRoots, std::vector<std::string>{documents.string()});
  EXPECT_EQ(state.statusURL, DeviceStatus::url());
  EXPECT_EQ(journal(), std::nullopt);
  EXPECT_EQ(signIns(), 1u);
  EXPECT_EQ(enrolmentPosts(), 1u);

  // A second onboard changes nothing and asks the cloud nothing.
  const auto before = snapshot(root_ / "certs");
  server_->clear_requests();
  const HelperRun again =
      runHelper(bundledHelper(), "onboard", body.dump(), home_, {{"ZORVIK_STANDIN_STATE_DIR", state_.string()}});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.last()["code"], "ALREADY_ENROLLED") << again.out;
  EXPECT_EQ(snapshot(root_ / "certs"), before);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(agentProbe(), probe);
  // Without leave to apply, the answer is the same.
  EXPECT_EQ(onboardOnce(body, [](LumbraEnvironment& env) { env.allowApply = false; }).result,
            "ALREADY_ENROLLED|This Mac is already enrolled. Keys were not overwritten.|final|known");
}

TEST_F(Onboard, PrivilegeIsRefusedThenTheNextOnboardRepairsTheMissingRuntime) {
  startBroker();
  answerEnrolment(200, answer(broker().url(zorvik::testing::MqttListenerKind::tls), /*shellEnabled=*/true));
  const Outcome refused = onboardOnce();
  EXPECT_EQ(refused.result,
            "PRIVILEGE_REFUSED|Enrollment returned shell or administrator access. Those were not enabled and the "
            "agent was not started.|final|known");
  EXPECT_EQ(refused.events(),
            (std::vector<std::string>{"device-code", "progress waiting-approval", "progress provisioning"}));
  InstallState state = readState();
  EXPECT_TRUE(state.enrolled);
  EXPECT_TRUE(state.intentionallyStopped);
  EXPECT_TRUE(state.approvedRoots.empty()) << "no read consent, no folders";
  EXPECT_EQ(journal(), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "slots/current")));
  EXPECT_NE(agentProbe().substr(0, 7), "running");

  // Material without a runtime: placed, then jobs, start and the wait.
  const Outcome repaired = onboardOnce();
  ASSERT_EQ(repaired.result, "ok");
  EXPECT_EQ(repaired.events(), (std::vector<std::string>{"progress installing", "progress starting", "complete"}));
  EXPECT_EQ(repaired.lines.back()["agentState"], "running");
  EXPECT_TRUE(agentProbe().starts_with("running "));
  EXPECT_EQ(fs::read_symlink(root_ / "slots/current"), "a");
  state = readState();
  EXPECT_FALSE(state.intentionallyStopped);
  EXPECT_EQ(signIns(), 1u);
  EXPECT_EQ(enrolmentPosts(), 1u);
}

TEST_F(Onboard, TheJournalKeepsAnEnrolmentThatMayHaveHappenedFromBeingPostedAgain) {
  struct Case {
    const char* name;
    int status;
    json body;
    std::string stopAt;
    std::string outcome;
    bool journalStays;
  } cases[] = {
      {"a definite refusal", 403, json{{"error", "PLATFORM_DENIED"}}, "",
       "ENROLLMENT_FAILED|Setup was refused by the service. No credentials were delivered. Start setup "
       "again.|retryable|known",
       false},
      {"an outcome the service could not tell", 503, json::object(), "",
       "ENROLLMENT_UNKNOWN|Enrollment outcome is unknown. The attempt was not retried.|final|unknown", true},
      {"killed after the post, before saving", 200, answer("mqtts://127.0.0.1:1"), "onboard-posted", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_, ec);
    server_->clear_requests();
    answerEnrolment(c.status, c.body);
    const auto stopAt = [&](LumbraEnvironment& env) { env.inheritedEnvironment["ZORVIK_LUMBRA_STOP_AT"] = c.stopAt; };
    if (c.stopAt.empty())
      EXPECT_EQ(onboardOnce(request(), stopAt).result, c.outcome);
    else
      EXPECT_THROW(onboardOnce(request(), stopAt), std::runtime_error) << "the helper was to be killed";
    EXPECT_EQ(enrolmentPosts(), 1u);
    if (!c.journalStays) {
      EXPECT_EQ(journal(), std::nullopt);
      // Nothing happened at the service: the next onboard signs in again.
      EXPECT_EQ(onboardOnce().result, c.outcome);
      EXPECT_EQ(signIns(), 2u);
      continue;
    }
    EXPECT_EQ(journal(), (json{{"accessToken", "at-1"}, {"state", "post-unknown"}}));
    EXPECT_FALSE(readState().enrolled);
    server_->clear_requests();
    const Outcome next = onboardOnce();
    EXPECT_EQ(next.result, kJournalUnknown);
    EXPECT_TRUE(next.lines.empty());
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(journal().has_value());
  }
  // A journal that cannot be read may hide the same: it blocks too.
  put(root_ / "config/enrollment-journal.json", "{");
  EXPECT_EQ(onboardOnce().result, kJournalUnknown);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Onboard, KilledDuringPlacementTheNextOnboardRepairsWithoutANewEnrolment) {
  startBroker();
  EXPECT_THROW(onboardOnce(request(),
                           [](LumbraEnvironment& env) {
                             env.inheritedEnvironment["ZORVIK_LUMBRA_STOP_AT"] = "onboard-placing";
                           }),
               std::runtime_error);
  EXPECT_TRUE(readState().enrolled);
  EXPECT_EQ(journal(), std::nullopt);
  // A reader that went away changes nothing either.
  const Outcome next = onboardOnce(request(), [](LumbraEnvironment& env) {
    auto gone = std::make_shared<CaptureOutput>();
    gone->failAfter = 0;
    env.output = gone;
  });
  EXPECT_EQ(next.result, "ok");
  EXPECT_TRUE(next.lines.empty());
  EXPECT_TRUE(agentProbe().starts_with("running "));
  EXPECT_FALSE(readState().intentionallyStopped);
  EXPECT_EQ(signIns(), 1u);
  EXPECT_EQ(enrolmentPosts(), 1u);
}

void noteTerm(int) {}

TEST_F(Onboard, SIGTERMDuringTheSignInCancelsItAndTheEarlierHandlerIsBack) {
  const Outcome cancelled = onboardOnce(
      request(),
      [](LumbraEnvironment& env) {
        struct sigaction sa {};
        sa.sa_handler = noteTerm;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);
        // The signal arrives while the sign-in waits before its first token request.
        const auto sleep = env.sleep;
        env.sleep = [sleep](double s) {
          ::raise(SIGTERM);
          sleep(s);
        };
      },
      [] {
        struct sigaction now {};
        ::sigaction(SIGTERM, nullptr, &now);
        return std::string(now.sa_handler == noteTerm ? "restored" : "not restored");
      });
  EXPECT_EQ(cancelled.result,
            "ENROLLMENT_CANCELLED|Setup was asked to start over. Nothing was enrolled.|retryable|known");
  EXPECT_EQ(cancelled.extra, "restored");
  EXPECT_EQ(server_->hits("/oauth/token"), 0u);
  EXPECT_EQ(enrolmentPosts(), 0u);
  EXPECT_EQ(journal(), std::nullopt);
}

TEST_F(Onboard, AnIncompleteResetIsCompletedAndTheMacEnrolsAfresh) {
  ASSERT_EQ(withLayout(true,
                       [](InstallLayout& layout) {
                         writeEnrolment(layout, "bind-1");
                         return std::string("ok");
                       }),
            "ok");
  put(root_ / "config/reset-journal.json", R"({"state":"clearing"})");
  answerEnrolment(403, json{{"error", "PLATFORM_DENIED"}});
  const Outcome outcome = onboardOnce();
  EXPECT_TRUE(outcome.result.starts_with("ENROLLMENT_FAILED|")) << outcome.result;
  EXPECT_FALSE(fs::exists(root_ / "config/reset-journal.json"));
  EXPECT_FALSE(fs::exists(root_ / "certs/device.key"));
  EXPECT_FALSE(readState().enrolled);
  EXPECT_EQ(signIns(), 1u);
  EXPECT_EQ(enrolmentPosts(), 1u);
}

TEST_F(Onboard, WhereTheAppRunsFromIsCheckedBeforeAnythingIsCreated) {
  const std::string moveApp =
      "APP_NOT_FOUND|Move Zorvik Lumbra to Applications, then open it again. Nothing was enrolled.|final|known";
  struct Case {
    const char* name;
    json body;
    std::function<void(LumbraEnvironment&)> tweak;
    std::string outcome;
  } cases[] = {
      {"a translocated app", request(),
       [](LumbraEnvironment& env) {
         env.helperPath =
             "/private/var/folders/x/AppTranslocation/ABC/d/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper";
       },
       moveApp},
      {"start at login without the app's executable", request(true, false), [](LumbraEnvironment&) {}, moveApp},
      {"automatic updates without the helper", request(false, true),
       [](LumbraEnvironment& env) {
         env.helperPath = "/nowhere/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper";
       },
       "APP_NOT_FOUND|The helper is not installed, so automatic updates were not enabled. Nothing was "
       "enrolled.|final|known"},
      {"no leave to apply and nothing installed", request(), [](LumbraEnvironment& env) { env.allowApply = false; },
       "FLEET_OTA_UNRECONCILED|Refusing to install or update Zorvik Lumbra because the fleet self-updater is not "
       "reconciled for this installation. No files were changed.|final|known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = onboardOnce(c.body, c.tweak);
    EXPECT_EQ(outcome.result, c.outcome);
    EXPECT_TRUE(outcome.lines.empty());
    EXPECT_FALSE(fs::exists(root_));
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Onboard, ARequestOfTheWrongShapeIsRefusedWithoutWaitingForTheLock) {
  install();
  const auto before = snapshot(home_);
  // Another helper holds the install's lock all along.
  const int fd = ::open((root_ / ".lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string readConsent =
      "Setup requires read consent. Shell access must be enabled separately in Settings; administrator access is "
      "unavailable. Nothing was changed.";
  auto with = [](const char* key, json value) {
    json body = request();
    body["consent"][key] = std::move(value);
    return body.dump();
  };
  json named = request();
  named["deviceName"] = "";
  json folders = request();
  folders["approvedRoots"] = {7};
  json noConsent = request();
  noConsent.erase("consent");
  const std::pair<std::string, std::string> cases[] = {
      {"{", "STDIN_REJECTED The request was rejected. Nothing was changed."},
      {noConsent.dump(), "STDIN_REJECTED The request was rejected. Nothing was changed."},
      {with("shell", true), "CONSENT_REJECTED " + readConsent},
      {with("privileged", true), "CONSENT_REJECTED " + readConsent},
      {with("startAtLogin", "yes"), "CONSENT_REJECTED " + readConsent},
      {named.dump(), "CONSENT_REJECTED The device name was rejected. Nothing was changed."},
      {folders.dump(), "UNSAFE_ROOT Approved folders were rejected. Nothing was changed."},
      // A request of the right shape does wait, and gives up.
      {request().dump(), "LOCK_BUSY"},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    const HelperRun run = runHelper(bundledHelper(), "onboard", body, home_);
    EXPECT_EQ(run.status, 1);
    const json last = run.last();
    const std::string text = last.value("code", "") + (expected == "LOCK_BUSY" ? "" : " " + last.value("message", ""));
    EXPECT_EQ(text, expected) << run.out;
  }
  ::close(fd);
  EXPECT_EQ(snapshot(home_), before);
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace zorvik::lumbra::testing
