// One journey through the whole ZorvikLumbraApp process as the test user,
// driven over the headless shell: the app runs from ~/Applications of a test
// home (a copy of the build's bundle, with the built helper), and one HTTPS
// server on port 443 of loopback plays both the cloud and the release host.
// The page pairs the Mac (the agent runs under the launchctl stand-in and
// reaches a TLS broker), the .menubar job the pairing set up starts a second
// app that hands itself to the first, one saved access becomes the policy
// files the plug-ins read, and one update check installs a new build of
// the app, into which the running app restarts.
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>

#include "cloud_root.hpp"
#include "install/launchd_jobs.hpp"
#include "lumbra_shell/downloads.hpp"
#include "lumbra_shell/local.hpp"
#include "lumbra_shell/writes.hpp"
#include "onboarding_cloud.hpp"
#include "release_signing.hpp"
#include "signed_app_archive.hpp"
#include "support/architecture.hpp"
#include "support/files.hpp"
#include "testing/background_process.hpp"
#include "testing/eventually.hpp"
#include "testing/shell_server.hpp"

namespace zorvik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zorvik::Json;

constexpr const char* kUser = "zorvik-test";
const std::string kRestartLine = "zorvik-lumbra-desktop: a newer app is in place; restarting into it\n";
const std::string kStartLine = "zorvik-lumbra-desktop: real helper\n";

fs::path build_bundle() {
  return zorvik::testing::bin_path("ZorvikLumbraApp").parent_path().parent_path() / "Zorvik Lumbra.app";
}

// A copy of the build's bundle at `at`, its folders 0755; handed to the test
// user when `owner` is given.
void copy_bundle(const fs::path& at, const char* owner) {
  fs::create_directories(at.parent_path());
  fs::copy(build_bundle(), at, fs::copy_options::recursive);
  fs::permissions(at, fs::perms(0755));
  if (owner) zorvik::lumbra::testing::chownTo(at, owner);
  for (const auto& e : fs::recursive_directory_iterator(at)) {
    if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
    if (owner) zorvik::lumbra::testing::chownTo(e.path(), owner);
  }
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::function<bool(const Json&)> kind(std::string k) {
  return [k](const Json& m) { return m.value("kind", "") == k; };
}

class Journey : public zorvik::lumbra::testing::CloudRoot {
 protected:
  void SetUp() override {
    CloudRoot::SetUp();
    if (IsSkipped()) return;
    cloud_ = std::make_unique<zorvik::lumbra::testing::OnboardingCloud>();
    // Without the status grant: no cloud sync starts beside the app's
    // commands on every status turn, holding the install's lock while it
    // lists the nodes (long enough, under the sanitizers, for a consent
    // command's wait for the lock to give up).
    json answer = cloud_->answer(cloud_->startBroker());
    answer.erase("lumbra");
    cloud_->answerEnrolment(200, answer);
    const fs::path ca = dir_.path() / "cloud-ca.pem";
    fs::copy_file(cloud_->server().ca_cert_path(), ca);
    fs::permissions(ca, fs::perms(0644));
    trust(ca);

    app_ = home_ / "Applications" / "Zorvik Lumbra.app";
    fs::create_directory(home_ / "Applications");
    fs::permissions(home_ / "Applications", fs::perms(0755));
    zorvik::lumbra::testing::chownTo(home_ / "Applications", kUser);
    copy_bundle(app_, kUser);
    executable_ = app_ / "Contents" / "MacOS" / "ZorvikLumbraApp";
    // The session's own folder: the single-instance socket and the markers.
    for (const auto& folder : {home_ / "run", home_ / "Documents"}) {
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms(0700));
      zorvik::lumbra::testing::chownTo(folder, kUser);
    }

    session_ = {{"HOME", home_.string()},
                {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                {"TMPDIR", (home_ / "run").string()},
                {"ZORVIK_STANDIN_STATE_DIR", state_.string()},
                {"ZORVIK_DISK_ACCESS_PROBE", (home_ / "no-such-database").string()}};
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(v)) session_[v] = value;
    // The login session hands these to what launchd starts in it, the
    // .menubar job's app among them.
    for (const auto& [name, value] : session_) ASSERT_EQ(launchctl({"setenv", name, value}).status, 0) << name;

    auto shell = zorvik::testing::ShellServer::start();
    ASSERT_TRUE(shell) << shell.error().message();
    shell_ = std::move(*shell);
  }

  void TearDown() override {
    app_process_.reset();
    CloudRoot::TearDown();
    cloud_.reset();
  }

  // The launchctl stand-in run as the test user in its GUI domain.
  zorvik::testing::ProcessResult launchctl(const std::vector<std::string>& args) const {
    zorvik::testing::RunOptions run;
    run.args = {zorvik::testing::bin_path("launchctl").string()};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = {{"ZORVIK_STANDIN_STATE_DIR", state_.string()}};
    run.run_as_user = kUser;
    return zorvik::testing::run_process(run);
  }

  void launch() {
    std::map<std::string, std::optional<std::string>> env(session_.begin(), session_.end());
    env["PATH"] = "/usr/bin:/bin";
    env["ZORVIK_LUMBRA_TEST_SHELL_PORT"] = std::to_string(shell_->port());
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "ZORVIK_LUMBRA_HELPER", "ZORVIK_LUMBRA_HELPER_MODE",
                          "ZORVIK_LUMBRA_MOCK", "ZORVIK_LUMBRA_MOCK_SCREEN", "ZORVIK_LUMBRA_PERMISSION_PROBE",
                          "ZORVIK_LUMBRA_SELF_CHECK"})
      env[v] = std::nullopt;
    app_process_ = std::make_unique<zorvik::testing::BackgroundProcess>(zorvik::testing::BackgroundProcess::Options{
        .args = {"/usr/bin/setpriv", std::string("--reuid=") + kUser, std::string("--regid=") + kUser,
                 "--clear-groups", executable_.string()},
        .env = env,
        .cwd = home_,
        .out = dir_.path() / "app.out",
        .err = dir_.path() / "app.err"});
    ASSERT_TRUE(shell_->wait_connected(true)) << app_process_->err();
  }

  // The answer to one command of the page.
  Json command(const std::string& name, const Json& args = Json::object(), std::chrono::milliseconds limit = 60s) {
    const int id = ++next_id_;
    const std::size_t from = shell_->messages().size();
    shell_->send({{"kind", "command"}, {"id", id}, {"name", name}, {"args", args}});
    auto answer = shell_->wait_for(
        [id](const Json& m) { return m.value("kind", "") == "answer" && m.value("id", 0) == id; }, from, limit);
    EXPECT_TRUE(answer) << name << "\n" << diagnostics();
    return answer.value_or(Json());
  }

  // The first published view from message `from` on that `match` takes.
  std::optional<Json> view_where(const std::function<bool(const Json&)>& match, std::size_t from,
                                 std::chrono::milliseconds limit) const {
    const auto event = shell_->wait_for(
        [&](const Json& m) {
          return m.value("kind", "") == "event" && m.value("name", "") == "lumbra://view" && match(m["payload"]);
        },
        from, limit);
    if (!event) return std::nullopt;
    return (*event)["payload"];
  }

  std::size_t messages_of(const std::string& k, std::size_t from = 0) const {
    const auto all = shell_->messages();
    std::size_t n = 0;
    for (std::size_t i = from; i < all.size(); ++i) n += all[i].value("kind", "") == k;
    return n;
  }

  // The processes running an executable at the app's path.
  std::vector<pid_t> app_processes() const {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == executable_) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
  }

  std::string agent_probe() const {
    return zorvik::lumbra::testing::asTestUser([&] {
      const auto probe = zorvik::lumbra::probeService(jobs(), zorvik::lumbra::AgentLabel::agent());
      return probe.state + (probe.pid ? " " + std::to_string(*probe.pid) : "");
    });
  }

  std::string diagnostics() const {
    std::string out = app_process_ ? "app:\n" + app_process_->err() : "";
    for (const char* name : {"logs/startup-error.log", "logs/zorvik-agent.log"})
      if (fs::exists(root_ / name)) out += "\n" + std::string(name) + ":\n" + zorvik::testing::read_all(root_ / name);
    return out;
  }

  json policy(const std::string& name) const {
    const std::string text = zorvik::testing::read_all(root_ / "config" / name);
    return json::parse(text, nullptr, false);
  }

  std::unique_ptr<zorvik::lumbra::testing::OnboardingCloud> cloud_;
  std::unique_ptr<zorvik::testing::ShellServer> shell_;
  std::unique_ptr<zorvik::testing::BackgroundProcess> app_process_;
  std::map<std::string, std::string> session_;
  fs::path app_;
  fs::path executable_;
  int next_id_ = 0;
};

TEST_F(Journey, PairAHandedOverSecondStartAnAccessSavedAndAnUpdateRestartedInto) {
  launch();
  // The first turn finds the Mac not set up and shows the window; closed
  // again, only a second start shows it from here on.
  ASSERT_TRUE(shell_->wait_for([](const Json& m) { return m.value("kind", "") == "window" && m["visible"] == true; }))
      << diagnostics();
  ASSERT_EQ(messages_of("tray"), 1u);
  std::size_t closed = shell_->messages().size();
  shell_->send({{"kind", "close_window"}});
  ASSERT_TRUE(shell_->wait_for([](const Json& m) { return m.value("kind", "") == "window" && m["visible"] == false; },
                               closed));
  closed = shell_->messages().size();

  // 1. Pairing: the helper's onboard, all the way to a running agent.
  std::size_t from = shell_->messages().size();
  const Json started = command("start_pairing");
  ASSERT_EQ(started.value("value", Json("no value")), nullptr) << started.dump();
  const auto ended = view_where(
      [](const Json& v) {
        const std::string phase = v["pairing"].value("phase", "");
        return phase == "installed" || phase == "failed";
      },
      from, 180s);
  ASSERT_TRUE(ended) << diagnostics();
  ASSERT_EQ((*ended)["pairing"]["phase"], "installed") << ended->dump() << diagnostics();
  const std::string probe = agent_probe();
  ASSERT_TRUE(probe.starts_with("running ")) << probe << diagnostics();
  EXPECT_EQ(fs::read_symlink("/proc/" + probe.substr(8) + "/exe"), root_ / "slots/a/zorvik-agent");
  EXPECT_TRUE(cloud_->broker()->wait_for_log("Received PUBLISH from dev-1", 60s)) << diagnostics();
  EXPECT_NE(zorvik::testing::read_all(state_ / "requests.log").find("open https://localhost/activate?user_code=ABCD-1234"),
            std::string::npos)
      << "the activation page, opened once";

  // The front end shows the access pane once a status reports the Mac set up.
  const auto set_up = view_where([](const Json& v) { return v.value("access", Json()).is_object(); }, from, 60s);
  ASSERT_TRUE(set_up) << diagnostics();
  const Json settings = set_up->value("settings", Json());
  EXPECT_EQ(settings.value("startAtLogin", false), true) << set_up->dump();
  EXPECT_EQ(settings.value("automaticUpdates", false), true) << set_up->dump();

  // The six-hourly updater the pairing loaded runs once at load, after a
  // random wait of up to two minutes; it would race the journey's own
  // update run for the feed, so it leaves the domain before it wakes.
  const std::string uid = std::to_string(::getpwnam(kUser)->pw_uid);
  EXPECT_EQ(launchctl({"bootout", "gui/" + uid + "/" + zorvik::lumbra::AgentLabel::updater()}).status, 0);

  // 2. The .menubar job's app found the running one: the window is shown,
  // the second start ended, and one app with one tray item remains.
  EXPECT_TRUE(shell_->wait_for([](const Json& m) { return m.value("kind", "") == "window" && m["visible"] == true; },
                               closed, 60s))
      << diagnostics();
  const std::string menubar = "gui/" + uid + "/" + zorvik::lumbra::AgentLabel::menubar();
  std::string printed;
  EXPECT_TRUE(zorvik::testing::eventually(
      [&] {
        printed = launchctl({"print", menubar}).out;
        return printed.find("last exit code = 0") != std::string::npos;
      },
      30s))
      << printed;
  EXPECT_EQ(app_processes(), std::vector<pid_t>{app_process_->pid()});
  EXPECT_EQ(messages_of("tray"), 1u);

  // 3. One saved access: folders, editing in them and the terminal.
  const std::string documents = (home_ / "Documents").string();
  const Json access = {{"mode", "chosen"},
                       {"files",
                        {{"enabled", true},
                         {"scope", "folders"},
                         {"folders", {documents}},
                         {"read", true},
                         {"edit", true},
                         {"download", false}}},
                       {"terminal", true},
                       {"browser", false},
                       {"screen", false},
                       {"agents", {{"enabled", false}, {"allowed", Json::array()}}}};
  const Json saved = command("save_access", {{"access", access}}, 120s);
  EXPECT_EQ(saved.value("value", Json("missing")), nullptr) << saved.dump() << diagnostics();
  // The shell plug-in's own readers take what the helper wrote: it may run
  // commands and edit inside the folder, and downloads stay off. (The files
  // plug-in refuses folders below /tmp, where the test home lies.)
  EXPECT_EQ(zorvik::lumbra::testing::asTestUser([&] {
              const auto shell = lumbra_shell::policy(root_);
              if (!shell) return std::string("shell refused");
              std::string out = "shell " + shell->binding_id + (shell->shell_enabled ? " on" : " off");
              const auto edit = lumbra_shell::writes::permitted_path(root_, documents + "/new.txt", "bind-9");
              out += lumbra_shell::writes::enabled(root_, "bind-9") && edit ? "; writes inside" : "; no writes";
              out += lumbra_shell::downloads::enabled(root_, "bind-9") ? "; downloads" : "; no downloads";
              return out;
            }),
            "shell bind-9 on; writes inside; no downloads");
  const json read = policy("lumbra-read-policy.json");
  EXPECT_EQ(read, (json{{"approvedRoots", {documents}},
                        {"bindingId", "bind-9"},
                        {"readApproved", true},
                        {"schema", 1},
                        {"shellEnabled", false}}))
      << "the shell consent lives in the execution policy";
  EXPECT_EQ(policy("lumbra-execution-policy.json"), (json{{"binding_id", "bind-9"}, {"enabled", true}, {"schema", 1}}));

  // 4. A new build of the app, signed and offered by the feed.
  const fs::path work = dir_.path() / "release";
  copy_bundle(work / "Zorvik Lumbra.app", nullptr);
  std::ofstream(work / "Zorvik Lumbra.app" / "Contents" / "MacOS" / "ZorvikLumbraApp", std::ios::app)
      << "\nthe next build\n";
  const std::string archive = zorvik::lumbra::testing::zippedSignedApp(work, "team");
  const std::string arch = zorvik::lumbra::nativeArchitecture();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string feed = zorvik::lumbra::testing::signedDocument(zorvik::lumbra::testing::releaseDocument(
      now,
      json::array({zorvik::lumbra::testing::artifactRecord("zorvik-lumbra-app", arch,
                                                           zorvik::lumbra::sha256Hex(archive),
                                                           static_cast<std::int64_t>(archive.size()), "1.3.0")}),
      8));
  cloud_->server().handle("GET", "/channels/alpha/manifest.json", [feed](const zorvik::testing::HttpRequest&) {
    return zorvik::testing::HttpResponse{.body = feed};
  });
  cloud_->server().handle("GET", "/releases/1.3.0/macos-" + arch + "/ZorvikLumbra.zip",
                          [archive](const zorvik::testing::HttpRequest&) {
                            return zorvik::testing::HttpResponse{.body = archive};
                          });
  struct stat before {};
  ASSERT_EQ(::stat(executable_.c_str(), &before), 0);
  from = shell_->messages().size();
  const Json checked = command("check_for_updates", Json::object(), 300s);
  EXPECT_EQ(checked.value("value", Json("no value")), (Json{{"state", "moving"}, {"version", "1.3.0"}}))
      << checked.dump() << diagnostics();

  // The helper put the new bundle in place; the watcher restarts into it.
  struct stat placed {};
  ASSERT_EQ(::stat(executable_.c_str(), &placed), 0);
  EXPECT_NE(placed.st_ino, before.st_ino);
  EXPECT_EQ(placed.st_size, before.st_size + static_cast<off_t>(std::string("\nthe next build\n").size()));
  ASSERT_TRUE(app_process_->wait_for_err(kStartLine, 2, 60s)) << diagnostics();
  ASSERT_TRUE(shell_->wait_for(kind("tray"), from, 60s)) << diagnostics();
  EXPECT_EQ(count(app_process_->err(), kRestartLine), 1u) << diagnostics();
  struct stat running {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(app_process_->pid()) + "/exe").c_str(), &running), 0);
  EXPECT_EQ(running.st_ino, placed.st_ino);
  EXPECT_EQ(running.st_dev, placed.st_dev);
  EXPECT_EQ(app_processes(), std::vector<pid_t>{app_process_->pid()});
  // The new image answers, from the tray it made and nowhere else.
  EXPECT_EQ(command("get_view")["value"]["pairing"]["phase"], "idle");
  EXPECT_EQ(messages_of("tray", from), 1u);
  EXPECT_TRUE(app_process_->running()) << diagnostics();
}

}  // namespace
}  // namespace zorvik::desktop
