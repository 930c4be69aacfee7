// Browser access on the helper's side: the browser policy file, the broker's
// launchd job under the launchctl stand-in, pairing with the extension, and
// the set-browser and fix commands run as whole helper processes from a fake
// app bundle, all as the test user. The broker here is a Node.js script that
// reports the policy generation it reads in connection.json, as the real one
// does.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <regex>

#include "browser_fixture.hpp"
#include "common/text.hpp"
#include "install/browser_broker.hpp"
#include "install/browser_commands.hpp"
#include "install/browser_extension.hpp"
#include "install/browser_link.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "plugin_status.hpp"
#include "protocol/json_text.hpp"
#include "root_builder.hpp"
#include "session/build_settings.hpp"
#include "support/version.hpp"
#include "testing/eventually.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kGeneration = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string policyText(const BrowserPolicy& p) {
  return std::string(p.enabled ? "on" : "off") + "|" + p.profile + "|" + p.generation;
}

// A broker standing in for the app's: it records how it was started, then
// keeps reporting the generation of the policy it reads (with "legacy"
// true) until it is stopped.
std::string brokerScript(const fs::path& runs) {
  return "import { appendFileSync, readFileSync, writeFileSync, renameSync } from 'node:fs';\n"
         "const root = process.argv[2];\n"
         "appendFileSync(" +
         json(runs.string()).dump() +
         ", JSON.stringify({argv: process.argv.slice(1), cwd: process.cwd(), HOME: process.env.HOME,\n"
         "  PATH: process.env.PATH, build: process.env.ZORVIK_LUMBRA_BUILD}) + '\\n');\n"
         "let last = '';\n"
         "const report = () => {\n"
         "  try {\n"
         "    const policy = JSON.parse(readFileSync(root + '/config/lumbra-browser-policy.json', 'utf8'));\n"
         "    const text = JSON.stringify({schema: 1, generation: policy.generation, legacy: true});\n"
         "    if (text === last) return;\n"
         "    const folder = root + '/nodes/lumbra-browser';\n"
         "    writeFileSync(folder + '/.connection.tmp', text);\n"
         "    renameSync(folder + '/.connection.tmp', folder + '/connection.json');\n"
         "    last = text;\n"
         "  } catch {}\n"
         "};\n"
         "report();\n"
         "setInterval(report, 50);\n";
}

class BrowserAccess : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    if (IsSkipped()) return;
    install();
    enroll();
  }

  // A fully enrolled install of "bind-1": the state, the device's files, a
  // launcher and a stand-in agent selected in slots/a.
  void enroll() const {
    ASSERT_EQ(withLayout(false,
                         [](InstallLayout& l) {
                           writeEnrolment(l, "bind-1");
                           return std::string("ok");
                         }),
              "ok");
    fs::create_directory(root_ / "slots" / "a");
    fs::permissions(root_ / "slots" / "a", fs::perms(0700));
    chownTo(root_ / "slots" / "a", "zorvik-test");
    put(root_ / "slots" / "a" / "zorvik-agent", "#!/bin/sh\n", fs::perms(0755));
    put(root_ / "slots" / "zorvik-launcher", "#!/bin/sh\n", fs::perms(0755));
    fs::create_directory_symlink("a", root_ / "slots" / "current");
    ::lchown((root_ / "slots" / "current").c_str(), ::getpwnam("zorvik-test")->pw_uid,
             ::getpwnam("zorvik-test")->pw_gid);
  }

  fs::path policyFile() const { return root_ / "config" / "lumbra-browser-policy.json"; }
  fs::path linkFolder() const { return root_ / "nodes" / "lumbra-browser"; }
  fs::path brokerRuns() const { return out_ / "broker-runs.jsonl"; }
  fs::path jobFile() const { return launchAgents() / (AgentLabel::browser() + ".plist"); }

  // The app's environment with the launchctl verbs it runs recorded in
  // `verbs` (the stand-in still runs them).
  LumbraEnvironment recorded(const fs::path& helper, std::vector<std::string>& verbs) const {
    auto env = appEnvironment(helper);
    const auto real = env.run;
    env.run = [real, &verbs](const std::string& exe, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& environment, double timeout,
                             const std::optional<std::string>& cwd) {
      if (exe.ends_with("/launchctl") && !args.empty() && args[0] != "print") verbs.push_back(args[0]);
      return real(exe, args, environment, timeout, cwd);
    };
    return env;
  }

  // The layout of the test user's install, opened in the child that runs `then`.
  std::string inLayout(const fs::path& helper,
                       const std::function<std::string(LumbraEnvironment&, InstallLayout&)>& then,
                       std::vector<std::string>* verbs = nullptr) const {
    return asTestUser([&] {
      std::vector<std::string> own;
      auto env = recorded(helper, verbs ? *verbs : own);
      auto layout = InstallLayout::open(root_, env, false);
      std::string out = then(env, *layout);
      if (verbs) out += " [" + join(*verbs) + "]";
      return out;
    });
  }

  static std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
    return out;
  }

  void enablePolicy() const {
    ASSERT_EQ(withLayout(false,
                         [](InstallLayout& l) {
                           l.writeBrowserPolicy("bind-1", true);
                           return std::string("ok");
                         }),
              "ok");
  }

  std::string jobState(const fs::path& helper) const {
    return asTestUser([&] { return probeService(appEnvironment(helper), AgentLabel::browser()).state; });
  }
};

TEST_F(BrowserAccess, PolicyIsWrittenInTheCurrentFormWithANewGenerationEachTime) {
  const std::string out = withLayout(false, [&](InstallLayout& l) {
    l.writeBrowserPolicy("bind-1", true);
    const auto first = l.browserPolicy("bind-1");
    const std::string text = zorvik::testing::read_all(policyFile());
    l.writeBrowserPolicy("bind-1", false);
    const auto second = l.browserPolicy("bind-1");
    std::string refused;
    try {
      l.writeBrowserPolicy("bad binding!", true);
    } catch (const LumbraFailure& f) {
      refused = failureText(f);
    }
    return text + "\n" + policyText(first) + "\n" + policyText(second) + "\n" + refused + "\n" +
           policyText(l.browserPolicy("other"));
  });
  static const std::regex shape(
      "\\{\"binding_id\":\"bind-1\",\"enabled\":true,\"generation\":\"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
      "[89ab][0-9a-f]{3}-[0-9a-f]{12})\",\"schema\":2\\}\n"
      "on\\|\\|\\1\n"
      "off\\|\\|([0-9a-f-]{36})\n"
      "CONSENT_REJECTED\\|Browser access was not changed.\\|final\\|known\n"
      "off\\|\\|");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, shape)) << out;
  EXPECT_NE(m[1], m[2]);
  struct stat st {};
  ASSERT_EQ(::lstat(policyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(zorvik::testing::read_all(policyFile()).find("\"enabled\":false"), std::string::npos);
}

TEST_F(BrowserAccess, PolicyReaderTakesOnlyAWellFormedFileOfTheBinding) {
  const json current{{"schema", 2}, {"binding_id", "bind-1"}, {"enabled", true}, {"generation", kGeneration}};
  const json earlier{{"schema", 1},
                     {"binding_id", "bind-1"},
                     {"enabled", true},
                     {"profile", "Profile 2"},
                     {"generation", kGeneration}};
  auto with = [](json doc, const char* key, json value) {
    doc[key] = std::move(value);
    return doc.dump();
  };
  // A valid policy padded with spaces to `size` bytes.
  auto padded = [&](std::size_t size) {
    std::string text = current.dump();
    return text.insert(1, size - text.size(), ' ');
  };
  const std::string on = std::string("on||") + kGeneration;
  struct Case {
    const char* name;
    std::string text;
    fs::perms mode;
    std::string expected;
    bool hardLink = false;
  };
  const std::vector<Case> cases = {
      {"current form", current.dump(), fs::perms(0600), on},
      {"current form with a profile", with(current, "profile", "Profile 2"), fs::perms(0600), "off||"},
      {"another binding", with(current, "binding_id", "bind-2"), fs::perms(0600), "off||"},
      {"enabled 1", with(current, "enabled", 1), fs::perms(0600), "off||"},
      {"schema 2.0", with(current, "schema", 2.0), fs::perms(0600), "off||"},
      {"schema true", with(current, "schema", true), fs::perms(0600), "off||"},
      {"schema 3", with(current, "schema", 3), fs::perms(0600), "off||"},
      {"generation not a UUID", with(current, "generation", "gen-1"), fs::perms(0600), "off||"},
      {"upper-case generation", with(current, "generation", "0F8FAD5B-D9CB-469F-A165-70867728950E"), fs::perms(0600),
       "on||0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"mode 0644", current.dump(), fs::perms(0644), "off||"},
      {"a second hard link", current.dump(), fs::perms(0600), "off||", true},
      {"4,096 bytes", padded(4096), fs::perms(0600), on},
      {"4,097 bytes", padded(4097), fs::perms(0600), "off||"},
      {"empty", "", fs::perms(0600), "off||"},
      {"not JSON", "{", fs::perms(0600), "off||"},
      {"earlier form, Profile 2", earlier.dump(), fs::perms(0600), std::string("on|Profile 2|") + kGeneration},
      {"earlier form, Work", with(earlier, "profile", "Work"), fs::perms(0600), "off||"},
      {"earlier form off, no profile",
       [&] {
         json doc = earlier;
         doc["enabled"] = false;
         doc["profile"] = "";
         return doc.dump();
       }(),
       fs::perms(0600), std::string("off||") + kGeneration},
      {"earlier form on, no profile", with(earlier, "profile", ""), fs::perms(0600), "off||"},
      {"earlier form without a profile",
       [&] {
         json doc = earlier;
         doc.erase("profile");
         return doc.dump();
       }(),
       fs::perms(0600), "off||"},
  };
  const fs::path other = root_ / "config" / "policy-link";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(policyFile(), c.text, c.mode);
    if (c.hardLink) fs::create_hard_link(policyFile(), other);
    EXPECT_EQ(withLayout(false, [](InstallLayout& l) { return policyText(l.browserPolicy("bind-1")); }), c.expected);
    fs::remove(other);
  }
  EXPECT_EQ(withLayout(false, [](InstallLayout& l) { return policyText(l.browserPolicy(std::nullopt)); }), "off||");
}

TEST_F(BrowserAccess, BrokerJobIsWrittenStartedAndStopped) {
  const fs::path helper = makeApp({.broker = brokerScript(brokerRuns())});
  const fs::path chrome = helper.parent_path().parent_path() / "Resources" / "Chrome";
  // Not started at login: bootstrapped, then kick-started; the host launcher
  // follows the app but no manifest is written.
  std::vector<std::string> verbs;
  EXPECT_EQ(inLayout(
                helper,
                [](LumbraEnvironment& env, InstallLayout& l) {
                  startBrowserBroker(env, l, false, false);
                  return browserBrokerBuild(env).value_or("<none>");
                },
                &verbs),
            std::string(kHelperVersion) + " [bootout bootstrap kickstart]");
  ASSERT_TRUE(zorvik::testing::eventually([&] { return !zorvik::testing::read_all(brokerRuns()).empty(); }));
  const json run = readJson(zorvik::testing::read_all(brokerRuns()));
  EXPECT_EQ(run, (json{{"argv", {(chrome / "adapter" / "broker.mjs").string(), root_.string()}},
                       {"cwd", chrome.string()},
                       {"HOME", home_.string()},
                       {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                       {"build", kHelperVersion}}));
  EXPECT_EQ(jobState(helper), "running");
  EXPECT_TRUE(fs::exists(BrowserExtension::launcherPath(root_)));
  EXPECT_FALSE(fs::exists(manifest()));
  const std::string job = zorvik::testing::read_all(jobFile());
  for (const char* line : {"<key>KeepAlive</key><true/>", "<key>RunAtLoad</key><false/>",
                           "<key>Umask</key><integer>63</integer>", "<key>ThrottleInterval</key><integer>30</integer>"})
    EXPECT_NE(job.find(line), std::string::npos) << line;
  EXPECT_EQ(job.find("StartInterval"), std::string::npos);

  // Stopping boots it out and removes the job file and Chrome's manifest; the
  // launcher stays.
  verbs.clear();
  EXPECT_EQ(inLayout(
                helper,
                [](LumbraEnvironment& env, InstallLayout& l) {
                  startBrowserBroker(env, l, true, true);
                  const bool placed =
                      fs::exists(BrowserExtension::manifestFolder(env.home) / (std::string(kHostName) + ".json"));
                  stopBrowserBroker(env);
                  return std::string(placed ? "placed" : "not placed");
                },
                &verbs),
            "placed [bootout bootstrap bootout]");
  EXPECT_EQ(jobState(helper), "stopped");
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobFile())));
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_TRUE(fs::exists(BrowserExtension::launcherPath(root_)));
}

TEST_F(BrowserAccess, RefreshRestartsOnlyAnEnabledJobOfAnotherVersion) {
  const fs::path helper = makeApp({.broker = brokerScript(brokerRuns())});
  auto refresh = [&](std::vector<std::string>& verbs) {
    return inLayout(
        helper,
        [](LumbraEnvironment& env, InstallLayout& l) {
          return std::string(refreshBrowserBroker(env, l, l.readState()) ? "restarted" : "left");
        },
        &verbs);
  };
  std::vector<std::string> verbs;
  // Access off: nothing is looked at.
  EXPECT_EQ(refresh(verbs), "left []");
  enablePolicy();
  // No job was ever installed: nothing is written.
  EXPECT_EQ(refresh(verbs), "left []");
  EXPECT_TRUE(fs::is_empty(launchAgents()));

  // A binary job file of an older helper is rewritten in the current form.
  const std::string older =
      controlPlistText(AgentLabel::browser(), {"/old/node"}, {{"ZORVIK_LUMBRA_BUILD", "0.3.0-beta.7"}}, true,
                       std::nullopt, 63, true, std::nullopt, 30);
  const fs::path xml = out_ / "older.plist";
  std::ofstream(xml) << older;
  const auto converted = runProcess("/usr/bin/plistutil", {"-i", xml.string(), "-o", jobFile().string(), "-f", "bin"},
                                    {}, 30, std::nullopt);
  ASSERT_EQ(converted.status, 0) << converted.stderr;
  chownTo(jobFile(), "zorvik-test");
  ASSERT_EQ(zorvik::testing::read_all(jobFile()).substr(0, 8), "bplist00");
  EXPECT_EQ(asTestUser([&] { return browserBrokerBuild(appEnvironment(helper)).value_or("<none>"); }), "0.3.0-beta.7");
  EXPECT_EQ(refresh(verbs), "restarted [bootout bootstrap kickstart]");
  EXPECT_EQ(asTestUser([&] { return browserBrokerBuild(appEnvironment(helper)).value_or("<none>"); }),
            std::string(kHelperVersion));
  // Now current: left alone.
  verbs.clear();
  EXPECT_EQ(refresh(verbs), "left []");
}

TEST_F(BrowserAccess, BuildMarkerNeedsATextMapOfVariables) {
  const fs::path helper = makeApp();
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  const std::vector<Case> cases = {
      {"text map",
       head + "<key>EnvironmentVariables</key><dict><key>ZORVIK_LUMBRA_BUILD</key><string>1.0.0</string></dict></dict>"
              "</plist>",
       "1.0.0"},
      {"a number among the variables",
       head + "<key>EnvironmentVariables</key><dict><key>ZORVIK_LUMBRA_BUILD</key><string>1.0.0</string>"
              "<key>N</key><integer>1</integer></dict></dict></plist>",
       "<none>"},
      {"no marker", head + "<key>EnvironmentVariables</key><dict/></dict></plist>", "<none>"},
      {"variables not a map", head + "<key>EnvironmentVariables</key><string>x</string></dict></plist>", "<none>"},
      {"top level a list", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "<none>"},
      {"not a property list", "garbage", "<none>"},
      {"over 65,536 bytes",
       head + "<key>EnvironmentVariables</key><dict><key>ZORVIK_LUMBRA_BUILD</key><string>1.0.0</string></dict>" +
           "<key>Pad</key><string>" + std::string(65536, 'x') + "</string></dict></plist>",
       "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(jobFile(), c.text, fs::perms(0644));
    EXPECT_EQ(asTestUser([&] { return browserBrokerBuild(appEnvironment(helper)).value_or("<none>"); }), c.expected);
  }
}

TEST_F(BrowserAccess, AnAppWithoutNodeLeavesTheJobsUntouched) {
  const fs::path helper = makeApp({.node = false});
  std::vector<std::string> verbs;
  EXPECT_EQ(inLayout(
                helper,
                [](LumbraEnvironment& env, InstallLayout& l) {
                  startBrowserBroker(env, l, false, true);
                  return std::string("ok");
                },
                &verbs),
            "ok []");
  EXPECT_TRUE(fs::is_empty(launchAgents()));
  EXPECT_FALSE(fs::exists(linkFolder()));
}

// Pairing with a clock the test sets and every wait recorded.
class BrowserPairing : public BrowserAccess {
 protected:
  struct Offer {
    std::optional<std::string> address;
    std::size_t waits = 0;
  };

  Offer offer(const fs::path& helper, double at) const {
    const std::string out = asTestUser([&] {
      std::vector<double> waits;
      auto env = appEnvironment(helper);
      env.now = [at] {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(at)));
      };
      env.sleep = [&](double s) {
        if (s != 0.1) throw std::runtime_error("unexpected wait");
        waits.push_back(s);
      };
      auto layout = InstallLayout::open(root_, env, false);
      const auto address = BrowserLink::address(env, *layout, "bind-1");
      return std::to_string(waits.size()) + " " + address.value_or("<none>");
    });
    const auto space = out.find(' ');
    if (space == std::string::npos) return {out, 0};
    Offer o;
    o.waits = std::stoul(out.substr(0, space));
    const std::string rest = out.substr(space + 1);
    if (rest != "<none>") o.address = rest;
    return o;
  }

  json pair() const { return readJson(zorvik::testing::read_all(linkFolder() / "pair.json")); }
  std::string servicePage() const { return std::string(build::cloudBaseURL()) + "/browser#"; }

  void report(const json& connection) const { put(linkFolder() / "connection.json", connection.dump()); }
  // nodes/lumbra-browser as the helper makes it.
  void ownFolders() const {
    fs::create_directories(linkFolder());
    for (const fs::path& p : {root_ / "nodes", linkFolder()}) {
      fs::permissions(p, fs::perms(0700));
      chownTo(p, "zorvik-test");
    }
  }
  void withdraw() const {
    ASSERT_EQ(withLayout(false,
                         [](InstallLayout& l) {
                           BrowserLink::unmake(l);
                           return std::string("ok");
                         }),
              "ok");
  }
};

TEST_F(BrowserPairing, OffersACodeAndDebouncesForFiveSeconds) {
  const fs::path helper = makeApp();
  enablePolicy();
  // No report of the broker: 40 waits, then the service page.
  const Offer first = offer(helper, 1000.7);
  ASSERT_TRUE(first.address);
  EXPECT_EQ(first.waits, 40u);
  const json offered = pair();
  const std::string code = offered["code"].get<std::string>();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{64}"))) << code;
  EXPECT_EQ(*first.address, servicePage() + code);
  EXPECT_EQ(offered, (json{{"schema", 1}, {"code", code}, {"at", 1000}, {"expires", 1600}}));
  EXPECT_EQ(zorvik::testing::read_all(root_ / "config/lumbra-browser-opened.json"), "{\"at\":1000}");
  for (const fs::path& p : {root_ / "nodes", linkFolder()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::lstat((linkFolder() / "pair.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // 2 s later: nothing, and the code stays. At 5 s, and with the marker
  // 10 s in the future (the clock set back), a new code is offered.
  EXPECT_FALSE(offer(helper, 1002.0).address);
  EXPECT_EQ(pair(), offered);
  const Offer later = offer(helper, 1005.0);
  ASSERT_TRUE(later.address);
  EXPECT_NE(pair()["code"], offered["code"]);
  const Offer setBack = offer(helper, 995.0);
  ASSERT_TRUE(setBack.address);
  EXPECT_EQ(pair()["at"], 995);

  // A marker that is not a whole number of seconds does not hold it back.
  put(root_ / "config/lumbra-browser-opened.json", "{\"at\":995.0}");
  EXPECT_TRUE(offer(helper, 996.0).address);
}

TEST_F(BrowserPairing, TheBrokersReportOfThisGenerationPicksThePage) {
  enablePolicy();
  const std::string generation =
      withLayout(false, [](InstallLayout& l) { return l.browserPolicy("bind-1").generation; });
  const std::string extensionPage = std::string("chrome-extension://") + kExtensionId + "/pair.html#";
  struct Case {
    const char* name;
    json connection;
    bool descriptor;
    std::string page;
    std::size_t waits;
  };
  const std::vector<Case> cases = {
      {"legacy", {{"schema", 1}, {"generation", generation}, {"legacy", true}}, true, extensionPage, 0},
      {"no legacy member", {{"schema", 1}, {"generation", generation}}, true, servicePage(), 0},
      {"legacy not a boolean", {{"schema", 1}, {"generation", generation}, {"legacy", 1}}, true, servicePage(), 0},
      {"legacy without a descriptor",
       {{"schema", 1}, {"generation", generation}, {"legacy", true}},
       false,
       servicePage(),
       0},
      {"an older generation", {{"schema", 1}, {"generation", kGeneration}, {"legacy", true}}, true, servicePage(), 40},
      {"schema 2", {{"schema", 2}, {"generation", generation}, {"legacy", true}}, true, servicePage(), 40},
  };
  ownFolders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    if (!c.descriptor) app.descriptor.clear();
    const fs::path helper = makeApp(app);
    withdraw();
    report(c.connection);
    const Offer o = offer(helper, 2000);
    ASSERT_TRUE(o.address);
    EXPECT_EQ(*o.address, c.page + pair()["code"].get<std::string>());
    EXPECT_EQ(o.waits, c.waits);
  }
  // Withdrawing removes the offer and the marker only.
  withdraw();
  EXPECT_FALSE(fs::exists(linkFolder() / "pair.json"));
  EXPECT_FALSE(fs::exists(root_ / "config/lumbra-browser-opened.json"));
  EXPECT_TRUE(fs::exists(linkFolder() / "connection.json"));
}

TEST_F(BrowserPairing, LinkBindingsSayWhetherALinkExists) {
  ownFolders();
  struct Case {
    const char* text;
    bool paired;
  };
  const Case cases[] = {
      {R"({"schema":1,"bindings":{"x":{}}})", true},
      {R"({"schema":1,"bindings":{}})", false},
      {R"({"schema":1,"bindings":["x"]})", false},
      {R"({"schema":2,"linked":["x"]})", true},
      {R"({"schema":2,"linked":[]})", false},
      {R"({"schema":2,"bindings":{"x":{}}})", false},
      {R"({"schema":3,"linked":["x"],"bindings":{"x":{}}})", false},
      {R"({"schema":1.0,"bindings":{"x":{}}})", false},
      {"[1]", false},
  };
  auto paired = [&] {
    return withLayout(false, [](InstallLayout& l) { return std::string(BrowserLink::paired(l) ? "yes" : "no"); });
  };
  for (const auto& c : cases) {
    put(linkFolder() / "link-bindings.json", c.text);
    EXPECT_EQ(paired(), c.paired ? "yes" : "no") << c.text;
  }
  // Forgetting drops the link and any offer, nothing else.
  put(linkFolder() / "link-bindings.json", cases[0].text);
  put(linkFolder() / "pair.json", "{}");
  put(linkFolder() / "connection.json", "{}");
  EXPECT_EQ(withLayout(false,
                       [](InstallLayout& l) {
                         BrowserLink::forget(l);
                         BrowserLink::forget(l);
                         return std::string(BrowserLink::paired(l) ? "yes" : "no");
                       }),
            "no");
  EXPECT_FALSE(fs::exists(linkFolder() / "pair.json"));
  EXPECT_TRUE(fs::exists(linkFolder() / "connection.json"));
}

// The commands as whole helper processes started from the fake app.
class BrowserCommands : public BrowserAccess {
 protected:
  // The status line's browser members, or the failure's code and message.
  static std::string outcome(const testing::HelperRun& run) {
    const json line = run.last();
    if (line.value("event", "") == "status")
      return std::string("status browser ") + (line["browserEnabled"].get<bool>() ? "on" : "off") + " broker " +
             (line["browserBrokerReady"].get<bool>() ? "ready" : "down");
    if (line.value("event", "") == "error")
      return line["code"].get<std::string>() + "|" + line["message"].get<std::string>();
    return "exit " + std::to_string(run.status) + ": " + run.out + run.err;
  }
  std::string opened() const {
    const fs::path log = state_ / "requests.log";
    return fs::exists(log) ? zorvik::testing::read_all(log) : std::string();
  }
  // What a refused request must leave as it was.
  std::map<std::string, std::string> world() const {
    auto all = snapshot(root_ / "config");
    all.merge(snapshot(launchAgents()));
    all.merge(snapshot(nativeHosts()));
    return all;
  }
  void setFullAccess() const {
    ASSERT_EQ(withLayout(false,
                         [](InstallLayout& l) {
                           InstallState state = l.readState();
                           state.fullAccess = true;
                           l.writeState(state);
                           return std::string("ok");
                         }),
              "ok");
  }

  // get_status of the built browser plug-in over the install, its broker away.
  json browserStatus() const {
    put(root_ / "config" / "lumbra-read-policy.json",
        R"({"schema":1,"bindingId":"bind-1","readApproved":true,"scope":"home"})");
    const PluginAnswer answer = pluginStatus(ZORVIK_LUMBRA_BROWSER, root_, home_, home_);
    EXPECT_EQ(answer.rc, 0) << answer.text;
    return answer.rc == 0 ? readJson(answer.text) : json();
  }
};

TEST_F(BrowserCommands, SetBrowserTurnsAccessOnAndOff) {
  const fs::path app = makeApp({.broker = brokerScript(brokerRuns())});
  const fs::path bare = makeApp({.node = false}, "bare");
  const auto before = world();
  struct Refusal {
    const fs::path* app;
    const char* request;
    std::string expected;
  };
  const Refusal refusals[] = {
      {&app, R"({"enabled":true,"profile":3})", "CONSENT_REJECTED|Choose whether to allow Chrome access."},
      {&app, R"({"enabled":1})", "CONSENT_REJECTED|Choose whether to allow Chrome access."},
      {&app, R"({"enabled":true,"extra":1})", "STDIN_REJECTED"},
      {&bare, R"({"enabled":true})", "APP_UPDATE_REQUIRED|Update Zorvik Lumbra before enabling Chrome access."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.request);
    const auto run = helper("set-browser", r.request, *r.app);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(outcome(run).starts_with(r.expected)) << outcome(run);
    EXPECT_EQ(world(), before);
  }

  // Off without any job: the bootout tolerates it and the consent is written.
  EXPECT_EQ(outcome(helper("set-browser", R"({"enabled":false})", app)), "status browser off broker down");
  EXPECT_EQ(withLayout(false, [](InstallLayout& l) { return policyText(l.browserPolicy("bind-1")).substr(0, 5); }),
            "off||");

  // On: the manifest, the running broker, then the consent, which the
  // browser plug-in reads while its broker is away.
  EXPECT_EQ(outcome(helper("set-browser", R"({"enabled":true,"profile":"Profile 1"})", app)),
            "status browser on broker ready");
  EXPECT_TRUE(fs::exists(manifest()));
  const std::string generation =
      withLayout(false, [](InstallLayout& l) { return l.browserPolicy("bind-1").generation; });
  const json status = browserStatus();
  EXPECT_EQ(status["chrome_enabled"], true) << status;
  EXPECT_EQ(status["profile_selected"], false);
  EXPECT_EQ(status["generation"], generation);

  // Off: job and manifest go before the consent is written off.
  EXPECT_EQ(outcome(helper("set-browser", R"({"enabled":false})", app)), "status browser off broker down");
  EXPECT_FALSE(fs::exists(manifest()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobFile())));
  EXPECT_EQ(browserStatus()["chrome_enabled"], false);
}

TEST_F(BrowserCommands, ARefusedManifestStillStartsTheBrokerAndRecordsConsent) {
  const fs::path app = makeApp({.broker = brokerScript(brokerRuns())});
  EXPECT_EQ(asTestUser([&] {
              auto env = appEnvironment(app);
              auto layout = InstallLayout::open(root_, env, false);
              const InstallState state = layout->readState();
              enableBrowser(env, *layout, state, "bind-1", [](std::string_view, const fs::path&) { return EPERM; });
              return policyText(layout->browserPolicy("bind-1")).substr(0, 4) + " " +
                     BrowserExtension::trouble(*layout).value_or("<none>") + " " +
                     probeService(env, AgentLabel::browser()).state;
            }),
            "on|| refused running");
  EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(BrowserCommands, FixOpensWhatTheStepNames) {
  const fs::path app = makeApp();
  const auto before = world();
  struct Case {
    const char* request;
    std::string outcome;
    std::string opened;
  };
  const Case cases[] = {
      {R"({"next":"open_chrome"})", "USAGE|The command was not recognized. Nothing was changed.", ""},
      {R"({"next":7})", "USAGE|The command was not recognized. Nothing was changed.", ""},
      // The stand-in, like an open without Chrome, fails on an application alone.
      {R"({"next":"OPEN_CHROME"})", "NOT_OPENED|That could not be opened. Nothing was changed.", ""},
      {R"({"next":"INSTALL_CHROME"})", "status browser off broker down", "open https://www.google.com/chrome/\n"},
      {R"({"next":"GRANT_FULL_DISK_ACCESS"})", "status browser off broker down",
       "open x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles\n"},
      {R"({"next":"CONNECT_BROWSER"})", "BROWSER_OFF|Turn Browser on first. Nothing was opened.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string earlier = opened();
    EXPECT_EQ(outcome(helper("fix", c.request, app)), c.outcome);
    EXPECT_EQ(opened().substr(earlier.size()), c.opened);
    EXPECT_EQ(world(), before);
  }
}

TEST_F(BrowserCommands, ConnectingTurnsBrowserOnUnderFullAccessAndOpensThePairingPage) {
  const fs::path app = makeApp({.broker = brokerScript(brokerRuns())});
  setFullAccess();
  // Chrome cannot be opened: the offer is withdrawn, so the next try is not
  // held back; browser access stays on.
  EXPECT_EQ(outcome(helper("fix", R"({"next":"CONNECT_BROWSER"})", app)), "NOT_OPENED|Chrome could not be opened.");
  EXPECT_FALSE(fs::exists(linkFolder() / "pair.json"));
  EXPECT_FALSE(fs::exists(root_ / "config/lumbra-browser-opened.json"));
  installChrome();
  EXPECT_EQ(outcome(helper("fix", R"({"next":"CONNECT_BROWSER"})", app)), "status browser on broker ready");
  const std::string code = readJson(zorvik::testing::read_all(linkFolder() / "pair.json"))["code"].get<std::string>();
  // The broker reported "legacy" for this generation: the extension's page.
  EXPECT_EQ(opened(), "open -a " + (home_ / "Applications" / "Google Chrome.app").string() + " chrome-extension://" +
                          kExtensionId + "/pair.html#" + code + "\n");
  // Again within 5 s: nothing is opened, the status still comes.
  EXPECT_EQ(outcome(helper("fix", R"({"next":"RECONNECT_EXTENSION"})", app)), "status browser on broker ready");
  EXPECT_EQ(readJson(zorvik::testing::read_all(linkFolder() / "pair.json"))["code"], code);
  const std::string requests = opened();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 1) << requests;
}

// With the broker job not running no link can be offered: the answer is the
// local status, whose readiness report tells the app what is missing.
TEST_F(BrowserCommands, ConnectingWithoutARunningBrokerAnswersWithTheReadinessReport) {
  const fs::path app = makeApp({.broker = brokerScript(brokerRuns())});
  ASSERT_EQ(withLayout(false,
                       [](InstallLayout& l) {
                         l.writeBrowserPolicy("bind-1", true);
                         return std::string("ok");
                       }),
            "ok");
  const auto run = helper("fix", R"({"next":"CONNECT_BROWSER"})", app);
  EXPECT_EQ(outcome(run), "status browser on broker down");
  EXPECT_TRUE(run.last().value("capabilities", json()).contains("browser")) << run.out;
  EXPECT_EQ(opened(), "");
  EXPECT_FALSE(fs::exists(linkFolder() / "pair.json"));
}

}  // namespace
}  // namespace zorvik::lumbra::testing
