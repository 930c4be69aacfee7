// The agent as a new user meets it: installed with `cmake --install` into an
// empty prefix and started on a root that holds its profile and what the
// enrolment, the helper and the bundled-node hand-over place there (the
// first trust, the reading consent, the signed plug-ins); and scripts/run.sh
// with the cloud-side commands beside it, run as the README tells.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/free_port.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;
using zorvik::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPlugins = 7;

const std::set<std::string>& plugin_domains() {
  static const std::set<std::string> domains = {"lumbra-agents", "lumbra-browser", "lumbra-files", "lumbra-gui",
                                                "lumbra-rtc",    "lumbra-share",   "lumbra-shell"};
  return domains;
}

fs::path build_dir() {
  return ZORVIK_BUILD_DIR;
}

std::vector<std::string> as_user(const std::string& user, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"});
  return args;
}

void chown_tree(const fs::path& path, const std::string& user) {
  auto r = run_process({.args = {"/bin/chown", "-R", user + ":", path.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The domains `nodes --json` lists as registered, and as bundled with the
// state recorded for each.
struct Listing {
  std::set<std::string> registered;
  std::map<std::string, std::string> bundled;
};
Listing read_listing(const std::string& text) {
  Listing l;
  const Json doc = Json::parse(text);
  for (const auto& n : doc.at("nodes")) l.registered.insert(n.at("domain").get<std::string>());
  for (const auto& b : doc.at("bundled")) l.bundled[b.at("domain").get<std::string>()] = b.at("state");
  return l;
}

class InstalledAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto user = unprivileged_user();
    if (!user) GTEST_SKIP() << "the plug-ins run as the unprivileged test user";
    user_ = *user;
    fs::permissions(tmp_.path(), fs::perms(0755));
    broker_ = must(MosquittoBroker::start());
  }

  std::string user_;
  TempDir tmp_;
  std::unique_ptr<MosquittoBroker> broker_;
};

TEST_F(InstalledAgent, FromAnEmptyPrefixReachesItsStandInsAndInstallsTheBundledPlugIns) {
  const fs::path prefix = tmp_ / "prefix";
  auto installed =
      run_process({.args = {ZORVIK_CMAKE_COMMAND, "--install", build_dir().string(), "--prefix", prefix.string()},
                   .timeout_ms = 300000});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const fs::path agent = prefix / "bin/zorvik-agent";
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/doc/zorvik/agent.md"));

  // The root: the profile, the enrolment record with the first trust, and
  // the plug-ins the installation ships, handed over signed.
  const fs::path root = tmp_ / "root";
  fs::create_directories(root / "certs");
  fs::permissions(root, fs::perms::owner_all);
  const fs::path key = tmp_ / "signing-key.pem";
  auto meta = run_process({.args = {bin_path("zorvik-demo-cloud").string(), "metadata", key.string(), "org-1",
                                    (root / "certs/metadata.json").string()}});
  ASSERT_EQ(meta.status, 0) << meta.err;
  std::vector<std::string> bundle = {
      bin_path("zorvik-demo-cloud").string(), "bundle", key.string(), agent.string(), "1.0.0",
      (root / "bundled-nodes").string()};
  for (const auto& entry : fs::directory_iterator(prefix / "lib/zorvik/nodes")) bundle.push_back(entry.path());
  auto handed = run_process({.args = bundle});
  ASSERT_EQ(handed.status, 0) << handed.err;
  // The reading consent as the helper writes it before the user chose a
  // folder: without one the files plug-in is unavailable and not installed.
  fs::create_directories(root / "config");
  fs::permissions(root / "config", fs::perms::owner_all);
  ASSERT_TRUE(zorvik::write_file_atomic(
      root / "config/lumbra-read-policy.json",
      R"({"approvedRoots":[],"bindingId":"test","readApproved":false,"schema":1,"shellEnabled":false})", 0600));
  // The device certificate the broker's clients present, the agent's own.
  fs::copy_file(broker_->client_cert_path(), root / "certs/device.crt");
  fs::copy_file(broker_->client_key_path(), root / "certs/device.key");
  const fs::path profile = root / "profile.yaml";
  ASSERT_TRUE(zorvik::write_file_atomic(
      profile,
      "name: installed\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker_->url() +
          "\n  device_id: dev-1\n  root_topic: /zorvik/dev-1\n  cert_dir: " + (root / "certs").string() +
          "\n  mqtt:\n    keep_alive: 30s\n    tls:\n      client_cert_path: " + (root / "certs/device.crt").string() +
          "\n      client_key_path: " + (root / "certs/device.key").string() +
          "\nservice-runtime:\n  service_name: zorvik\n"
          // Only the hardware inventory: a software sweep at start
          // could hold the stop up.
          "inventory:\n  sbom: false\n  pbom: false\n"));
  chown_tree(root, user_);

  const std::map<std::string, std::optional<std::string>> env = {
      {"ZORVIK_ROOT", root.string()}, {"NO_COLOR", "1"}, {"ZORVIK_LOG_FILE", std::nullopt}, {"HOME", root.string()}};
  {
    BackgroundProcess running({as_user(user_, {agent.string(), "--client", profile.string()}), env, tmp_.path(),
                               tmp_ / "agent.out", tmp_ / "agent.err"});
    ASSERT_TRUE(running.wait_for_err("bundled node installed", kPlugins, 120s)) << running.err();
    // A hardware collection, which only the system_profiler stand-in
    // completes with the chassis.
    MqttObserver cloud(broker_->port(), "cloud", "/zorvik/dev-1/inventory/report/#", tmp_.path());
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to cloud", 30s));
    ASSERT_TRUE(broker_->publish(
        "/zorvik/dev-1/node/control",
        R"({"data":{"kind":"invoke","protocol_version":1,"request_id":"hw-1","domain":"hbom","op":"collect","params":{}}})"));
    auto chassis_reported = [&] {
      for (const auto& line : cloud.lines())
        if (line.starts_with("/zorvik/dev-1/inventory/report/hw-full ") && line.find("\"chassis\"") != line.npos)
          return true;
      return false;
    };
    EXPECT_TRUE(eventually(chassis_reported, 120s)) << running.err();
    running.signal(SIGINT);
    ASSERT_EQ(running.wait_exit(30s), 0) << running.err();
    EXPECT_EQ(running.err_count("bundled node rejected"), 0u) << running.err();
  }

  auto listed = run_process({.args = as_user(user_, {agent.string(), "nodes", "--json"}), .env = env});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Listing l = read_listing(listed.out);
  for (const auto& domain : plugin_domains()) {
    EXPECT_TRUE(l.registered.contains(domain)) << domain << "\n" << listed.out;
    EXPECT_EQ(l.bundled.contains(domain) ? l.bundled.at(domain) : "", "installed") << domain;
  }
}

// Every user program from a staged install (DESTDIR, as a package build
// makes one): the agent's install-service writes a launch daemon that
// names the installed launcher and loads it through the installed launchctl
// stand-in, the launcher runs and says what it misses, and the helper,
// reached through its link in bin/, answers status.
TEST_F(InstalledAgent, AStagedInstallRunsTheAgentsServiceTheLauncherAndTheHelper) {
  const fs::path stage = tmp_ / "stage";
  const fs::path prefix = stage / "opt/zorvik";
  auto installed =
      run_process({.args = {ZORVIK_CMAKE_COMMAND, "--install", build_dir().string(), "--prefix", "/opt/zorvik"},
                   .env = {{"DESTDIR", stage.string()}},
                   .timeout_ms = 300000});
  ASSERT_EQ(installed.status, 0) << installed.err;
  for (const char* page : {"agent.md", "launcher.md", "helper.md"})
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/doc/zorvik" / page)) << page;
  const fs::path launcher = fs::canonical(prefix / "bin/zorvik-launcher");
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib/zorvik/Zorvik Lumbra.app/Contents/Resources/zorvik-launcher"));

  // The service, as root, through the installation's own launchctl.
  const std::string name = "zvtest-installed-" + std::to_string(::getpid());
  const fs::path plist = fs::path("/Library/LaunchDaemons") / ("com.zorvik." + name + ".plist");
  const fs::path root = tmp_ / "root";
  fs::create_directories(root);
  const std::map<std::string, std::optional<std::string>> env = {
      {"ZORVIK_ROOT", root.string()},
      {"ZORVIK_STANDIN_STATE_DIR", (tmp_ / "standins").string()},
      {"ZORVIK_LOG_FILE", std::nullopt},
      {"NO_COLOR", "1"}};
  const std::string agent = (prefix / "bin/zorvik-agent").string();
  auto service = run_process({.args = {agent, "install-service", "--name", name, "--client", "p.yaml"}, .env = env});
  ASSERT_EQ(service.status, 0) << service.err;
  EXPECT_EQ(service.out, "installed service \"" + name + "\" execing " + launcher.string() +
                             " (args: [\"--client\", \"p.yaml\"])\n");
  const std::string daemon = zorvik::testing::read_all(plist);
  EXPECT_NE(daemon.find("<string>" + launcher.string() + "</string>"), std::string::npos) << daemon;
  auto listed = run_process({.args = {(prefix / "libexec/zorvik/launchctl").string(), "list"}, .env = env});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\tcom.zorvik." + name + "\n"), std::string::npos) << listed.out;
  auto removed = run_process({.args = {agent, "uninstall-service", "--name", name}, .env = env});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(plist));

  // The launcher on a root no agent has seeded yet.
  auto launched = run_process({.args = {launcher.string(), "--client", "p.yaml"}, .env = env});
  EXPECT_EQ(launched.status, 1);
  EXPECT_TRUE(launched.err.starts_with("Error: state.db not found at " + (root / "data/state.db").string()))
      << launched.err;

  // The helper, as the user it serves.
  const fs::path home = tmp_ / "home";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  chown_tree(home, user_);
  auto status = run_process({.args = {(prefix / "bin/zorvik-lumbra-helper").string(), "status", "--json"},
                             .env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}},
                             .clear_env = true,
                             .cwd = home,
                             .run_as_user = user_,
                             .run_in_place = true});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_EQ(Json::parse(status.out).at("event"), "status") << status.out;
}

// scripts/run.sh in the background as a newcomer's first terminal, the
// commands beside it as the second, then Ctrl-C.
class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    auto user = unprivileged_user();
    if (!user || *user != "zorvik-test") GTEST_SKIP() << "run.sh runs the agent as the test user zorvik-test";
    const passwd* pw = ::getpwnam(user->c_str());
    ASSERT_NE(pw, nullptr);
    files_ = fs::path(pw->pw_dir) / ("zorvik-demo-files-test-" + std::to_string(::getpid()));
    port_ = must(free_port());
    env_ = {{"ZORVIK_BIN_DIR", bin_path("zorvik-agent").parent_path().string()},
            {"ZORVIK_ROOT", (tmp_ / "root").string()},
            {"ZORVIK_MQTT_PORT", std::to_string(port_)},
            {"ZORVIK_DEMO_FILES", files_.string()},
            {"ZORVIK_DEMO_KEY", (tmp_ / "signing-key.pem").string()},
            {"ZORVIK_DEMO_USER", *user},
            {"NO_COLOR", "1"}};
    fs::permissions(tmp_.path(), fs::perms(0755));
  }
  void TearDown() override {
    if (script_ && script_->running()) ::kill(-script_->pid(), SIGKILL);
    run_process({.args = {"/usr/bin/pkill", "-f", (tmp_ / "root/mosquitto/mosquitto.conf").string()}});
    std::error_code ec;
    fs::remove_all(files_, ec);
  }

  // A command of scripts/ with `args`, in the same environment as run.sh.
  ProcessResult command(const std::string& script, std::vector<std::string> args = {},
                        std::map<std::string, std::optional<std::string>> env = {}) const {
    args.insert(args.begin(), {"/bin/bash", std::string(ZORVIK_PROJECT_DIR) + "/scripts/" + script});
    auto all = env_;
    for (auto& [k, v] : env) all[k] = v;
    return run_process(
        {.args = std::move(args), .env = all, .cwd = fs::path(ZORVIK_PROJECT_DIR), .timeout_ms = 200000});
  }

  TempDir tmp_;
  fs::path files_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<BackgroundProcess> script_;
};

TEST_F(RunScript, TheCommandsBesideItPlayTheCloudAndCtrlCStopsAgentAndBroker) {
  // In a session of its own, as a terminal's foreground job: Ctrl-C reaches
  // the whole group.
  script_ = std::make_unique<BackgroundProcess>(
      BackgroundProcess::Options{{"/usr/bin/setsid", "/bin/bash", std::string(ZORVIK_PROJECT_DIR) + "/scripts/run.sh"},
                                 env_,
                                 fs::path(ZORVIK_PROJECT_DIR),
                                 tmp_ / "run.out",
                                 tmp_ / "run.err"});
  ASSERT_TRUE(script_->wait_for_err("bundled node installed", kPlugins, 180s)) << script_->err();
  EXPECT_NE(script_->err().find("bash scripts/send-plan.sh"), std::string::npos) << script_->err();

  {
    SCOPED_TRACE("send-plan.sh");
    auto plan = command("send-plan.sh");
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("hello from a signed plan"), std::string::npos) << plan.out;
    EXPECT_NE(plan.out.find(R"("status":"installed")"), std::string::npos) << plan.out;
  }
  {
    SCOPED_TRACE("call-node.sh");
    auto call = command("call-node.sh");
    EXPECT_EQ(call.status, 0) << call.out << call.err;
    EXPECT_NE(call.out.find("return_code 0"), std::string::npos) << call.out;
    EXPECT_NE(call.out.find((files_ / "notes/hello.txt").string()), std::string::npos) << call.out;
  }
  {
    SCOPED_TRACE("show-inventory.sh");
    auto inventory = command("show-inventory.sh");
    EXPECT_EQ(inventory.status, 0) << inventory.out << inventory.err;
    for (const char* kind : {"software", "hardware", "policy"}) {
      EXPECT_TRUE(std::regex_search(inventory.out, std::regex(std::string("(^|\n)") + kind + " [0-9a-f]{64} ")))
          << kind << "\n"
          << inventory.out;
      // The counts by kind, then the first rows under a header.
      EXPECT_TRUE(std::regex_search(inventory.out, std::regex(std::string("\n") + kind + ": [0-9]+ rows")))
          << kind << "\n"
          << inventory.out;
    }
    EXPECT_TRUE(std::regex_search(inventory.out, std::regex("\nhardware: [1-9][0-9]* rows[^\n]*\n  [a-z_]+  ")))
        << inventory.out;
  }
  {
    // The README's replication line: a row written as the application (the
    // agent's user) would, and its batch on sync/rows/batch.
    SCOPED_TRACE("replication");
    MqttObserver cloud(port_, "cloud-sync", "/zorvik/example-device/sync/#", tmp_.path());
    // Subscribed once it receives what is published after it.
    ASSERT_TRUE(eventually(
        [&] {
          run_process({.args = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t",
                                "/zorvik/example-device/sync/probe", "-m", "probe"}});
          return cloud.count("/zorvik/example-device/sync/probe probe") > 0;
        },
        30s));
    auto inserted = run_process(
        {.args = {"/usr/sbin/runuser", "-u", "zorvik-test", "--", "sqlite3", (tmp_ / "root/example-app.db").string(),
                  "INSERT INTO notes(body, at) VALUES('hello', datetime('now'))"}});
    ASSERT_EQ(inserted.status, 0) << inserted.err;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& line : cloud.lines())
            if (line.starts_with("/zorvik/example-device/sync/rows/batch ") && line.find("hello") != line.npos)
              return true;
          return false;
        },
        60s))
        << script_->err();
  }

  // Bad input: one line on standard error and a non-zero exit.
  const auto not_json = tmp_.write("plan.txt", "this is not a plan");
  const auto closed_port = std::to_string(must(free_port()));
  struct Case {
    std::string name, script;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a plan that is not JSON", "send-plan.sh", {not_json.string()}, {}, "is not JSON"},
      {"an unknown plug-in domain", "call-node.sh", {"lumbra-nothing", "list_directory"}, {}, "return code"},
      {"no broker", "show-inventory.sh", {}, {{"ZORVIK_MQTT_PORT", closed_port}}, "cannot reach the broker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = command(c.script, c.args, c.env);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }

  ::kill(-script_->pid(), SIGINT);
  ASSERT_TRUE(script_->wait_exit(60s).has_value()) << script_->err();
  EXPECT_FALSE(port_accepts(port_));
  auto broker_left = run_process({.args = {"/usr/bin/pgrep", "-f", (tmp_ / "root/mosquitto/mosquitto.conf").string()}});
  EXPECT_NE(broker_left.status, 0) << broker_left.out;
}

}  // namespace
