// The native-messaging host of a fake app bundle, registered as the test
// user: the descriptor's rules, the launcher (run for real, also under a
// home whose name holds quotes) and the manifest, the refused and failed
// writes with their notes, a folder flagged immutable, the publishing
// writer's clean-up, and removal that leaves other extensions' manifests.
#include <sys/stat.h>

#include <cerrno>

#include <gmock/gmock.h>

#include "browser_fixture.hpp"
#include "install/browser_extension.hpp"
#include "protocol/json_text.hpp"
#include "support/process.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;
namespace BE = BrowserExtension;

std::string modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "<absent>";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(BrowserIdentity, TakesOnlyAnExactDescriptor) {
  zorvik::testing::TempDir dir;
  const std::string id = kExtensionId;
  const std::string host128 = "a." + std::string(126, 'b');
  const std::vector<std::pair<std::string, bool>> cases = {
      {descriptorText(), true},
      {descriptorText(id, host128), true},
      {descriptorText(id, "com.example.host_1.x"), true},
      {descriptorText("ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"), false},
      {descriptorText(id.substr(1)), false},
      {descriptorText(id + "a"), false},
      {descriptorText("qbcdefghijklmnopabcdefghijklmnop"), false},
      {descriptorText(id, "localhost"), false},
      {descriptorText(id, "Com.example"), false},
      {descriptorText(id, host128 + "b"), false},
      {descriptorText(id, "com..example"), false},
      {descriptorText(id, "com.example."), false},
      {descriptorText(id, ".com.example"), false},
      {descriptorText(id, "com.exa-mple"), false},
      {R"({"id":")" + id + R"(","host":"a.b","extra":1})", false},
      {R"({"id":")" + id + R"("})", false},
      {R"({"id":")" + id + R"(","id":")" + id + R"(","host":"a.b"})", false},
      {R"({"id":1,"host":"a.b"})", false},
      {"[]", false},
      {"not json", false},
      {descriptorText() + std::string(4096, ' '), false},
  };
  for (const auto& [text, valid] : cases) {
    writeFile(dir / "extension.json", text);
    const auto got = BE::identity(dir / "extension.json");
    EXPECT_EQ(got.has_value(), valid) << text.substr(0, 200);
    if (valid && got) {
      EXPECT_EQ(got->id, id);
    }
  }
  EXPECT_FALSE(BE::identity(dir / "absent.json"));
}

TEST(BrowserIdentity, OutsideAnAppTheSourceTreeAndSevenOfItsAncestorsAreTried) {
  zorvik::testing::TempDir dir;
  fs::path deep = dir.path();
  for (const char* piece : {"1", "2", "3", "4", "5", "6", "7", "8"}) deep /= piece;
  fs::create_directories(deep);
  auto descriptorAt = [](const fs::path& base, const std::string& text) {
    fs::create_directories(base / "nodes/browser/adapter");
    writeFile(base / "nodes/browser/adapter/extension.json", text);
  };
  const std::string outside = "/nonexistent/bin/zorvik-lumbra-helper";
  // Eight folders up from `deep` is `dir`: one too far.
  descriptorAt(dir.path(), descriptorText(kExtensionId, "too.far"));
  EXPECT_FALSE(BE::lookUp(outside, deep));
  descriptorAt(dir.path() / "1", descriptorText(kExtensionId, "seven.up"));
  EXPECT_EQ(BE::lookUp(outside, deep)->host, "seven.up");
  EXPECT_FALSE(BE::lookUp(outside, std::nullopt));
  // The app's own descriptor comes first.
  const fs::path app = dir / "Zorvik Lumbra.app/Contents";
  fs::create_directories(app / "Resources/Chrome/adapter");
  fs::create_directories(app / "Helpers");
  writeFile(app / "Resources/Chrome/adapter/extension.json", descriptorText(kExtensionId, "own.app"));
  EXPECT_EQ(BE::lookUp((app / "Helpers/zorvik-lumbra-helper").string(), deep)->host, "own.app");
  EXPECT_EQ(BE::resources((app / "Helpers/../Helpers/zorvik-lumbra-helper").string()).node,
            app / "Resources/Chrome/node");
}

TEST(BrowserPlace, PublishesWholeAndLeavesNoTemporaryFileOnFailure) {
  zorvik::testing::TempDir dir;
  ::umask(077);
  const fs::path target = dir / "a/b/host.json";
  // A leftover of an earlier run does not block a new one.
  fs::create_directories(dir / "a/b");
  writeFile(dir / "a/b/.host.json.0000.tmp", "old");
  fs::remove_all(dir / "a");
  EXPECT_EQ(BE::place("{}", target), 0);
  EXPECT_EQ(modeOf(dir / "a"), "0755");
  EXPECT_EQ(modeOf(dir / "a/b"), "0755");
  EXPECT_EQ(modeOf(target), "0644");
  EXPECT_EQ(zorvik::testing::read_all(target), "{}");
  writeFile(dir / "a/b/.host.json.0000.tmp", "old");
  EXPECT_EQ(BE::place("{\"new\":1}", target), 0);
  EXPECT_EQ(zorvik::testing::read_all(target), "{\"new\":1}");
  EXPECT_EQ(names(dir / "a/b"), (std::vector<std::string>{".host.json.0000.tmp", "host.json"}));
  ::umask(022);

  // The rename fails on a folder standing at the target.
  fs::create_directories(dir / "c/host.json/inside");
  EXPECT_EQ(BE::place("{}", dir / "c/host.json"), EISDIR);
  EXPECT_EQ(names(dir / "c"), std::vector<std::string>{"host.json"});
  EXPECT_EQ(names(dir / "c/host.json"), std::vector<std::string>{"inside"});
  // A folder cannot be made under a file.
  writeFile(dir / "file", "x");
  EXPECT_EQ(BE::place("{}", dir / "file/sub/host.json"), ENOTDIR);
  EXPECT_EQ(zorvik::testing::read_all(dir / "file"), "x");
}

class BrowserHost : public BrowserFixture {
 protected:
  // Runs `fn` as the test user with a helper in the app at `helper` and the
  // install root open.
  std::string withApp(const fs::path& helper,
                      const std::function<std::string(const LumbraEnvironment&, InstallLayout&)>& fn) const {
    return asTestUser([&] {
      const auto env = appEnvironment(helper);
      auto layout = InstallLayout::open(root_, env, true);
      return fn(env, *layout);
    });
  }
  std::string registered(const fs::path& helper, const BE::PlaceFunction& placer = BE::place) const {
    return withApp(helper, [&](const LumbraEnvironment& env, InstallLayout& layout) {
      return std::string(BE::registerHost(env, layout, placer) ? "true" : "false");
    });
  }
  std::string noteText() const {
    const fs::path p = BE::troublePath(root_);
    return fs::exists(fs::symlink_status(p)) ? zorvik::testing::read_all(p) : "<absent>";
  }

  // Registers from a fresh app, checks every byte and mode, and runs the
  // launcher as Chrome would.
  void registersAndRuns() {
    const fs::path helper = makeApp();
    install();
    ASSERT_EQ(withApp(helper,
                      [](const LumbraEnvironment&, InstallLayout& layout) {
                        BE::note(layout, "failed");
                        return std::string("ok");
                      }),
              "ok");
    ASSERT_EQ(noteText(), R"({"reason":"failed"})");
    EXPECT_EQ(modeOf(BE::troublePath(root_)), "0600");
    ASSERT_FALSE(fs::exists(nativeHosts()));

    EXPECT_EQ(registered(helper), "true");
    EXPECT_EQ(noteText(), "<absent>");
    EXPECT_EQ(modeOf(nativeHosts()), "0755");
    EXPECT_EQ(modeOf(manifest()), "0644");
    EXPECT_EQ(names(nativeHosts()), std::vector<std::string>{std::string(kHostName) + ".json"});
    auto escaped = [](std::string s) {
      std::string out;
      for (char c : s) out += c == '/' ? std::string("\\/") : c == '"' ? std::string("\\\"") : std::string(1, c);
      return out;
    };
    const fs::path launcher = BE::launcherPath(root_);
    EXPECT_EQ(zorvik::testing::read_all(manifest()),
              std::string(R"({"allowed_origins":["chrome-extension:\/\/)") + kExtensionId +
                  R"(\/"],"description":"Zorvik Lumbra","name":")" + kHostName + R"(","path":")" +
                  escaped(launcher.string()) + R"(","type":"stdio"})");
    EXPECT_EQ(modeOf(root_ / "nodes"), "0700");
    EXPECT_EQ(modeOf(root_ / "nodes/lumbra-browser"), "0700");
    EXPECT_EQ(modeOf(launcher), "0700");
    auto quote = [](const fs::path& p) {
      std::string out = "'";
      for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return out + "'";
    };
    const auto app = BE::resources(helper.string());
    EXPECT_EQ(zorvik::testing::read_all(launcher),
              "#!/bin/sh\nexec " + quote(app.node) + " " + quote(app.host) + " " + quote(root_) + " \"$@\"\n");

    // Chrome starts the host with the caller's origin (and a window on some systems).
    const std::string origin = std::string("chrome-extension://") + kExtensionId + "/";
    const auto ran = asTestUser([&] {
      auto out = runProcess(launcher.string(), {origin, "--parent-window=0", "it's $HOME"}, {{"PATH", "/usr/bin:/bin"}},
                            60.0, std::nullopt);
      return std::to_string(out.status);
    });
    EXPECT_EQ(ran, "0");
    EXPECT_EQ(zorvik::testing::read_all(hostCalls()),
              json::array({root_.string(), origin, "--parent-window=0", "it's $HOME"}).dump() + "\n");
  }
};

TEST_F(BrowserHost, RegistersTheLauncherAndTheManifestThatChromeStarts) {
  registersAndRuns();
}

TEST_F(BrowserHost, TheLauncherQuotesAHomeWithQuotes) {
  renameHome("it's \"a\" home");
  registersAndRuns();
}

TEST_F(BrowserHost, AnAppWithoutItsChromeFilesNeedsAnUpdate) {
  install();
  struct Case {
    const char* name;
    App app;
  };
  App upper, noDescriptor, noNode, noHost, thirdKey;
  upper.descriptor = descriptorText("ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP");
  noDescriptor.descriptor = "";
  noNode.node = false;
  noHost.host = false;
  thirdKey.descriptor = R"({"id":")" + std::string(kExtensionId) + R"(","host":"a.b","x":1})";
  for (const auto& [name, app] : std::vector<Case>{{"upper-case id", upper},
                                                   {"no descriptor", noDescriptor},
                                                   {"no node", noNode},
                                                   {"no host script", noHost},
                                                   {"a third key", thirdKey}}) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fs::remove(BE::troublePath(root_), ec);
    const fs::path helper = makeApp(app);
    EXPECT_EQ(registered(helper),
              "APP_UPDATE_REQUIRED|Update Zorvik Lumbra before enabling Chrome access.|final|known");
    EXPECT_EQ(noteText(), R"({"reason":"failed"})");
    EXPECT_FALSE(fs::exists(nativeHosts()));
    EXPECT_FALSE(fs::exists(root_ / "nodes"));
  }
}

TEST_F(BrowserHost, ARefusedWriteIsNotedAndALaterOneClearsIt) {
  const fs::path helper = makeApp();
  install();
  const std::string failed =
      "CHROME_REGISTRATION_FAILED|Zorvik Lumbra could not set up its link with Chrome. Chrome access was not "
      "changed.|final|known";
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {EPERM, "false", "refused"},
      {EACCES, failed, "failed"},
      {EIO, failed, "failed"},
  };
  for (const auto& [error, answer, reason] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(registered(helper, [error = error](std::string_view, const fs::path&) { return error; }), answer);
    EXPECT_EQ(noteText(), R"({"reason":")" + reason + R"("})");
    EXPECT_EQ(withApp(helper, [](const LumbraEnvironment&,
                                 InstallLayout& layout) { return BE::trouble(layout).value_or("-"); }),
              reason);
    EXPECT_FALSE(fs::exists(manifest()));
    EXPECT_TRUE(fs::exists(BE::launcherPath(root_)));
  }
  EXPECT_EQ(registered(helper), "true");
  EXPECT_EQ(noteText(), "<absent>");
  EXPECT_TRUE(fs::exists(manifest()));
}

TEST_F(BrowserHost, AnImmutableManifestFolderFails) {
  const fs::path helper = makeApp();
  install();
  fs::create_directories(nativeHosts());
  chownTo(nativeHosts(), "zorvik-test");
  auto chattr = [&](const char* flag) {
    return runProcess("/usr/bin/chattr", {flag, nativeHosts().string()}, {{"PATH", "/usr/bin:/bin"}}, 30.0,
                      std::nullopt)
               .status == 0;
  };
  if (!chattr("+i")) GTEST_SKIP() << "the file system here keeps no immutable flag";
  const auto seen = asTestUser([&] {
    return std::string(BE::locked(nativeHosts()) ? "locked " : "open ") +
           (BE::locked(nativeHosts() / "missing" / "deeper.json") ? "locked " : "open ") +
           (BE::locked(chromeFolder()) ? "locked" : "open");
  });
  const auto answer = registered(helper);
  chattr("-i");
  EXPECT_EQ(seen, "locked locked open");
  EXPECT_THAT(answer, ::testing::StartsWith("CHROME_REGISTRATION_FAILED|"));
  EXPECT_EQ(noteText(), R"({"reason":"failed"})");
  EXPECT_EQ(names(nativeHosts()), std::vector<std::string>{});
}

TEST_F(BrowserHost, AnUnsafeLauncherFolderFailsAndFollowAppRewritesTheLauncher) {
  const fs::path helper = makeApp();
  install();
  EXPECT_EQ(registered(helper), "true");
  // The app moved and lost its runtime: the launcher follows it anyway.
  App moved;
  moved.node = false;
  const fs::path other = makeApp(moved, "elsewhere");
  EXPECT_EQ(withApp(other,
                    [](const LumbraEnvironment& env, InstallLayout& layout) {
                      BE::followApp(env, layout);
                      return std::string("ok");
                    }),
            "ok");
  EXPECT_THAT(zorvik::testing::read_all(BE::launcherPath(root_)),
              ::testing::HasSubstr("'" + BE::resources(other.string()).node.string() + "'"));

  fs::permissions(root_ / "nodes/lumbra-browser", fs::perms(0755));
  const auto before = zorvik::testing::read_all(BE::launcherPath(root_));
  EXPECT_EQ(withApp(helper,
                    [](const LumbraEnvironment& env, InstallLayout& layout) {
                      BE::followApp(env, layout);
                      return std::string("ok");
                    }),
            "ok");
  EXPECT_EQ(zorvik::testing::read_all(BE::launcherPath(root_)), before);
  EXPECT_THAT(registered(helper), ::testing::StartsWith("CHROME_REGISTRATION_FAILED|"));
  EXPECT_EQ(noteText(), R"({"reason":"failed"})");
}

TEST_F(BrowserHost, UnregisterRemovesOnlyThisAppsManifest) {
  const fs::path helper = makeApp();
  install();
  const std::string own = std::string("chrome-extension://") + kExtensionId + "/";
  const std::string other = "chrome-extension://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/";
  const std::vector<std::tuple<const char*, std::string, bool>> cases = {
      {"this app's", fileJson(json{{"name", kHostName}, {"allowed_origins", {other, own}}}), true},
      {"another extension's", fileJson(json{{"name", kHostName}, {"allowed_origins", {other}}}), false},
      {"another host's", fileJson(json{{"name", "com.other.host"}, {"allowed_origins", {own}}}), false},
      {"origins as text", fileJson(json{{"name", kHostName}, {"allowed_origins", own}}), false},
      {"not JSON", "{\"name\":", false},
      {"over 8 KiB", fileJson(json{{"name", kHostName}, {"allowed_origins", {own}}, {"pad", std::string(8192, 'x')}}),
       false},
  };
  EXPECT_EQ(registered(helper), "true");
  for (const auto& [name, text, removed] : cases) {
    SCOPED_TRACE(name);
    put(manifest(), text, fs::perms(0644));
    EXPECT_EQ(withApp(helper,
                      [](const LumbraEnvironment& env, InstallLayout&) {
                        BE::unregister(env);
                        return std::string("ok");
                      }),
              "ok");
    EXPECT_EQ(fs::exists(manifest()), !removed);
  }
  EXPECT_TRUE(fs::exists(BE::launcherPath(root_)));
}

TEST_F(BrowserHost, TroubleReadsTheNote) {
  const fs::path helper = makeApp();
  install();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<absent>", "-"},
      {R"({"reason":"refused"})", "refused"},
      {R"({"reason":"failed"})", "failed"},
      {R"({"reason":"refused "})", "failed"},
      {R"({"reason":"other"})", "failed"},
      {R"({"reason":1})", "failed"},
      {R"(["refused"])", "failed"},
      {"not json", "failed"},
      {R"({"reason":"refused","pad":")" + std::string(300, 'x') + "\"}", "-"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    std::error_code ec;
    fs::remove(BE::troublePath(root_), ec);
    if (text != "<absent>") put(BE::troublePath(root_), text);
    EXPECT_EQ(withApp(helper, [](const LumbraEnvironment&,
                                 InstallLayout& layout) { return BE::trouble(layout).value_or("-"); }),
              expected);
  }
}

}  // namespace
}  // namespace zorvik::lumbra::testing
