// The app bundle replaced in the test user's real ~/Applications: bundles
// signed at test time with the build's test keys and checked by the
// codesign and spctl stand-ins, the archive served by a real HTTPS server on
// port 443 of loopback, the helper ended by SIGKILL at each named step of
// the replacement, the shared "/Applications" made inside a private mount
// namespace, and a second volume from a tmpfs.
#include "install/app_update.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "install/install_state.hpp"
#include "install_fixture.hpp"
#include "session/app_location.hpp"
#include "session/build_settings.hpp"
#include "session/live_network_client.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;
using testing::asTestUser;
using testing::snapshot;

const char* const kRejected =
    "UPDATE_FAILED|The app signature was rejected. The installed app was not changed.|final|known";
const char* const kNotRestored =
    "UPDATE_UNKNOWN|Update outcome is unknown. The previous app could not be restored.|final|unknown";
const char* const kLiveName = "Zorvik Lumbra.app";

void writeFile(const fs::path& path, const std::string& data, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
  fs::permissions(path, mode);
}

void chownTree(const fs::path& path) {
  testing::chownTo(path, "zorvik-test");
  if (fs::is_directory(fs::symlink_status(path)))
    for (const auto& e : fs::recursive_directory_iterator(path)) testing::chownTo(e.path(), "zorvik-test");
}

void mustRun(const std::string& program, const std::vector<std::string>& arguments) {
  auto out = runProcess(program, arguments, {{"PATH", "/usr/bin:/bin"}}, 60.0);
  if (out.timedOut || out.status != 0) throw std::runtime_error(program + " failed: " + out.stderr);
}

// A small app bundle of `version` at `<dir>/Zorvik Lumbra.app`, folders 0755
// as the archive reader makes them, signed with the test key `key`.
fs::path signedBundle(const fs::path& dir, const std::string& version, const std::string& key = "team") {
  const fs::path app = dir / kLiveName;
  writeFile(app / "Contents/Info.plist", "<plist><string>" + version + "</string></plist>\n", fs::perms(0644));
  writeFile(app / "Contents/MacOS/ZorvikLumbraApp", "#!/bin/sh\necho app " + version + "\n", fs::perms(0755));
  writeFile(app / "Contents/Helpers/zorvik-lumbra-helper", "helper " + version + "\n", fs::perms(0755));
  fs::permissions(app, fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(app))
    if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
  mustRun(ZORVIK_CODESIGN_SIGN_TOOL,
          {"--key", std::string(ZORVIK_CODESIGN_KEY_DIR) + "/" + key + "-private.pem", app.string()});
  return app;
}

// The bundle under `dir` as an app archive, folders first, each entry with
// its mode.
std::string zipOf(const fs::path& dir) {
  const fs::path out = dir / "app.zip";
  mustRun("/usr/bin/python3", {"-c", R"(
import os, sys, zipfile
root, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(os.path.join(root, "Zorvik Lumbra.app")):
        dirs.sort()
        rel = os.path.relpath(folder, root)
        info = zipfile.ZipInfo(rel + "/", (2026, 1, 1, 0, 0, 0))
        info.create_system = 3
        info.external_attr = os.stat(folder).st_mode << 16
        z.writestr(info, b"")
        for name in sorted(files):
            path = os.path.join(folder, name)
            info = zipfile.ZipInfo(os.path.join(rel, name), (2026, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = os.stat(path).st_mode << 16
            z.writestr(info, open(path, "rb").read())
)",
                               dir.string(), out.string()});
  return zorvik::testing::read_all(out);
}

// Runs `fn` in a forked child inside a mount namespace of its own, where
// what it mounts is seen by no other process; its answer, "SKIP" when no
// namespace can be made here.
std::string inPrivateMounts(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(fds[0]);
    std::string answer = "SKIP";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      try {
        answer = fn();
      } catch (const std::exception& e) {
        answer = std::string("EXCEPTION|") + e.what();
      }
    }
    [[maybe_unused]] auto n = ::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

// Inside a private mount namespace: a new root on a tmpfs that holds every
// entry of the real root (bound, so the host's files stay reachable) and a
// fresh "/Applications" of the given mode and owner, then entered.
void enterRootWithApplications(mode_t mode, uid_t uid, gid_t gid) {
  char temp[] = "/tmp/zorvik-root-XXXXXX";
  if (!::mkdtemp(temp) || ::mount("root", temp, "tmpfs", 0, "mode=0755") != 0) throw std::runtime_error("new root");
  const fs::path root = temp;
  for (const auto& e : fs::directory_iterator("/")) {
    const fs::path to = root / e.path().filename();
    if (e.is_symlink()) {
      fs::copy_symlink(e.path(), to);
    } else if (e.is_directory()) {
      fs::create_directory(to);
      if (::mount(e.path().c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        throw std::runtime_error("bind " + e.path().string());
    }
  }
  const fs::path apps = root / "Applications";
  fs::create_directory(apps);
  if (::chown(apps.c_str(), uid, gid) != 0 || ::chmod(apps.c_str(), mode) != 0) throw std::runtime_error("apps");
  if (::chroot(temp) != 0 || ::chdir("/") != 0) throw std::runtime_error("chroot");
}

TEST(AppLocation, TheSharedFolderMustBeTheSystemsOwn) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool accepted;
  } cases[] = {
      {"root's 0755 folder", S_IFDIR | 0755, 0, 0, true},
      {"group-writable by group 80", S_IFDIR | 0775, 0, 80, true},
      {"group-writable by another group", S_IFDIR | 0775, 0, 20, false},
      {"writable by others", S_IFDIR | 0757, 0, 80, false},
      {"owned by a user", S_IFDIR | 0755, 501, 0, false},
      {"a link", S_IFLNK | 0755, 0, 0, false},
      {"a file", S_IFREG | 0755, 0, 0, false},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    EXPECT_EQ(sharedApplicationsAcceptable(st), c.accepted) << c.name;
  }
}

TEST(AppLocation, OnlyABundleOnAWritableVolumeCanBeUpdatedInPlace) {
  EXPECT_FALSE(appRunsFromTransientPlace("/opt/zorvik/zorvik-lumbra-helper"));
  EXPECT_FALSE(appRunsFromTransientPlace("/tmp/Zorvik Lumbra.app/Contents/MacOS/zorvik-lumbra-helper"));
  EXPECT_TRUE(appRunsFromTransientPlace(
      "/private/var/folders/x/AppTranslocation/ABC/d/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper"));
  EXPECT_FALSE(
      appRunsFromTransientPlace("/tmp/AppTranslocationX/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper"));

  // The same bundle, writable and then on a read-only volume (a disk image).
  zorvik::testing::TempDir dir;
  const std::string helper = (dir.path() / kLiveName / "Contents/Helpers/zorvik-lumbra-helper").string();
  fs::create_directories(fs::path(helper).parent_path());
  EXPECT_FALSE(appRunsFromTransientPlace(helper));
  const std::string answer = inPrivateMounts([&] {
    const fs::path image = dir.path() / "image";
    fs::create_directory(image);
    if (::mount("image", image.c_str(), "tmpfs", 0, nullptr) != 0) return std::string("SKIP");
    fs::create_directories(image / kLiveName / "Contents/Helpers");
    if (::mount(nullptr, image.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return std::string("SKIP");
    return std::string(appRunsFromTransientPlace((image / kLiveName / "Contents/Helpers/zorvik-lumbra-helper").string())
                           ? "transient"
                           : "in place");
  });
  if (answer == "SKIP") GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(answer, "transient");
}

class AppFolder : public testing::InstallFixture {
 protected:
  std::string folder(const std::string& helperPath = "") const {
    return asTestUser([&] {
      auto env = environment();
      env.helperPath = helperPath;
      return applicationsDirectory(env);
    });
  }
  fs::path apps() const { return home_ / "Applications"; }
};

TEST_F(AppFolder, TheUsersOwnFolderIsMadeAndMustBeTheirs) {
  const std::string notOwned =
      "UNSAFE_PATH|Applications is not an owned directory. The installed app was not changed.|final|known";
  // A helper running from anywhere but the shared folder's bundle uses it.
  EXPECT_EQ(folder(), apps().string());
  struct stat st {};
  ASSERT_EQ(::lstat(apps().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(folder((apps() / kLiveName / "Contents/Helpers/zorvik-lumbra-helper").string()), apps().string());

  // Each case starts from an owned 0755 folder.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string answer;
  } cases[] = {
      {"group-writable", [&] { fs::permissions(apps(), fs::perms(0775)); }, notOwned},
      {"writable by others", [&] { fs::permissions(apps(), fs::perms(0757)); }, notOwned},
      {"owned by root", [&] { ::lchown(apps().c_str(), 0, 0); }, notOwned},
      {"a link to an owned folder",
       [&] {
         fs::remove(apps());
         fs::create_directory(home_ / "elsewhere");
         testing::chownTo(home_ / "elsewhere", "zorvik-test");
         fs::create_directory_symlink(home_ / "elsewhere", apps());
       },
       notOwned},
      {"a file",
       [&] {
         fs::remove(apps());
         put(apps(), "x");
       },
       notOwned},
      {"missing in a home it cannot be made in",
       [&] {
         fs::remove(apps());
         fs::permissions(home_, fs::perms(0500));
       },
       "UNSAFE_PATH|Could not create Applications. The installed app was not changed.|final|known"},
  };
  for (const auto& c : cases) {
    fs::permissions(home_, fs::perms(0700));
    fs::remove_all(apps());
    fs::remove_all(home_ / "elsewhere");
    fs::create_directory(apps());
    fs::permissions(apps(), fs::perms(0755));
    testing::chownTo(apps(), "zorvik-test");
    c.make();
    EXPECT_EQ(folder(), c.answer) << c.name;
  }
  fs::permissions(home_, fs::perms(0700));
}

TEST_F(AppFolder, TheSharedFolderIsTakenOnlyAsTheSystemsOwn) {
  const std::string helper = "/Applications/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper";
  const std::string notSystems =
      "UNSAFE_PATH|Applications is not the system's own folder. The installed app was not changed.|final|known";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string answer;
  } cases[] = {
      {"root's", 0755, 0, 0, "/Applications"},
      {"group 80 may write", 0775, 0, 80, "/Applications"},
      {"another group may write", 0775, 0, 1001, notSystems},
      {"others may write", 0777, 0, 0, notSystems},
      {"the user's", 0755, 1001, 1001, notSystems},
  };
  for (const auto& c : cases) {
    const std::string answer = inPrivateMounts([&] {
      enterRootWithApplications(c.mode, c.uid, c.gid);
      return folder(helper);
    });
    if (answer == "SKIP") GTEST_SKIP() << "no private mounts here";
    EXPECT_EQ(answer, c.answer) << c.name;
  }
  // Only the shared bundle's own helper is sent there.
  EXPECT_EQ(folder("/Applications/Other.app/Contents/Helpers/zorvik-lumbra-helper"), apps().string());
}

// An install with credentials, version 1 of the app live in the user's
// folder, and version 2 served as a signed archive.
class AppUpdate : public testing::InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    if (IsSkipped()) return;
    install();
    put(root_ / "config/profile.yaml", "profile: 1\n");
    put(root_ / "certs/device.key", "key\n");
    fs::create_directory(apps());
    fs::permissions(apps(), fs::perms(0755));
    testing::chownTo(apps(), "zorvik-test");
    signedBundle(apps(), "1.0.0");
    chownTree(live());
    liveBefore = snapshot(live());
    put(notes(), "");

    auto started = zorvik::testing::HttpsServer::start({.port = 443});
    ASSERT_TRUE(started) << started.error().render();
    server = std::move(*started);
    ca = dir_.path() / "ca.pem";
    fs::copy_file(server->ca_cert_path(), ca);
    fs::permissions(ca, fs::perms(0644));
    serveBundle(signedBundle(work.path() / "v2", "2.0.0").parent_path());

    InstallState state;
    state.installedVersion = "1.0.0";
    state.installedSequence = 6;
    state.installedSHA256 = std::string(64, 'a');
    ASSERT_EQ(withLayout(false,
                         [&](InstallLayout& layout) {
                           layout.writeState(state);
                           return std::string("ok");
                         }),
              "ok");
  }
  void TearDown() override {
    if (server) server->stop();
  }

  fs::path apps() const { return home_ / "Applications"; }
  fs::path live() const { return apps() / kLiveName; }
  fs::path previous() const { return apps() / "Zorvik Lumbra.app.previous"; }
  fs::path staged() const { return root_ / "staging/zorvik-lumbra-app.zip"; }

  // Serves the bundle under `dir` as the archive of version 2.
  void serveBundle(const fs::path& dir) {
    const std::string body = zipOf(dir);
    artifact.component = "zorvik-lumbra-app";
    artifact.version = "2.0.0";
    artifact.url = "https://" + std::string(build::releaseHost()) + "/releases/2.0.0/macos-arm64/ZorvikLumbra.zip";
    artifact.sha256 = sha256Hex(body);
    artifact.size = static_cast<std::int64_t>(body.size());
    artifact.arch = "arm64";
    artifact.minHelperVersion = "0.2.0";
    artifact.sequence = 7;
    server->handle("GET", "/releases/2.0.0/macos-arm64/ZorvikLumbra.zip",
                   [body](const zorvik::testing::HttpRequest&) { return zorvik::testing::HttpResponse{.body = body}; });
  }

  // The test user's environment running the real tools; `beforeRun` sees
  // each run first (program, last argument).
  LumbraEnvironment updateEnvironment(const std::string& stopAt = "") const {
    auto env = environment();
    env.resources = std::make_shared<LiveNetworkClient>(ca.string());
    env.run = [this](const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment, double timeout,
                     const std::optional<std::string>& cwd) {
      if (beforeRun) beforeRun(fs::path(program).filename().string(), arguments);
      return runProcess(program, arguments, environment, timeout, cwd);
    };
    if (!stopAt.empty()) env.inheritedEnvironment["ZORVIK_LUMBRA_STOP_AT"] = stopAt;
    return env;
  }

  // One call as the test user on the opened layout; "ok", "recovered
  // <bool>" or the failure.
  std::string apply(const std::string& stopAt = "") {
    return withLayout(false, [&](InstallLayout& layout) {
      auto state = layout.readState();
      applyAppArchive(updateEnvironment(stopAt), layout, state, artifact);
      return std::string(state == layout.readState() ? "ok" : "state not written");
    });
  }
  std::string recover() {
    return withLayout(false, [&](InstallLayout& layout) {
      auto state = layout.readState();
      const bool rolledBack = recoverAppUpdate(updateEnvironment(), layout, state);
      return std::string("recovered ") + (rolledBack ? "true" : "false") +
             (state == layout.readState() ? "" : " state not written");
    });
  }
  // Read as the test user, whose process hands back the encoded text.
  InstallState state() const {
    return decodeState(withLayout(false, [](InstallLayout& layout) { return encodeState(layout.readState()); }));
  }
  std::optional<AppJournal> journal() const {
    const std::string text = withLayout(false, [](InstallLayout& layout) {
      const auto j = layout.readAppJournal();
      return j ? encodeJournal(*j) : std::string("none");
    });
    if (text == "none") return std::nullopt;
    return decodeAppJournal(text);
  }
  std::string version(const fs::path& app) const {
    return zorvik::testing::read_all(app / "Contents/Helpers/zorvik-lumbra-helper");
  }
  // Nothing but the live app (and what `also` names) in the user's folder.
  std::vector<std::string> appsEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // What the code under test saw, written from the test user's process.
  void note(const std::string& line) const { std::ofstream(notes(), std::ios::app) << line << "\n"; }
  std::vector<std::string> noted() const {
    std::vector<std::string> lines;
    std::ifstream in(notes());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path notes() const { return home_ / "notes"; }

  zorvik::testing::TempDir work;
  std::unique_ptr<zorvik::testing::HttpsServer> server;
  fs::path ca;
  ReleaseArtifact artifact;
  std::map<std::string, std::string> liveBefore;
  std::function<void(const std::string&, const std::vector<std::string>&)> beforeRun;
};

TEST_F(AppUpdate, TheNewAppReplacesTheLiveOneAndThePreviousStaysUntilConfirmed) {
  // The journal as each assessment saw it: none while the unpacked app is
  // checked, "replacing" once it is live.
  beforeRun = [&](const std::string& tool, const std::vector<std::string>& arguments) {
    if (tool != "spctl") return;
    std::string phase = "none";
    const fs::path file = root_ / "config/app-update-journal.json";
    if (fs::exists(file)) phase = decodeAppJournal(zorvik::testing::read_all(file)).phase;
    note((arguments.back() == live().string() ? "live " : "unpacked ") + phase);
  };
  ASSERT_EQ(apply(), "ok");
  EXPECT_EQ(noted(), (std::vector<std::string>{"unpacked none", "live replacing"}));

  EXPECT_EQ(version(live()), "helper 2.0.0\n");
  EXPECT_EQ(snapshot(previous()).size(), liveBefore.size());
  EXPECT_EQ(version(previous()), "helper 1.0.0\n");
  EXPECT_EQ(appsEntries(), (std::vector<std::string>{kLiveName, "Zorvik Lumbra.app.previous"}));
  EXPECT_FALSE(fs::exists(staged()));
  const auto j = journal();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, (AppJournal{"replaced", 7, artifact.sha256, "2.0.0", live().string(), previous().string(), "1.0.0", 6,
                            std::string(64, 'a')}));
  const auto s = state();
  EXPECT_EQ(s.installedVersion, "2.0.0");
  EXPECT_EQ(s.installedSequence, 7);
  EXPECT_EQ(s.installedSHA256, artifact.sha256);
  EXPECT_EQ(s.updateState, "idle");
  EXPECT_FALSE(s.failedCandidateSHA256);

  // The next run confirms: the previous app goes, so does the journal.
  EXPECT_EQ(recover(), "recovered false");
  EXPECT_EQ(appsEntries(), std::vector<std::string>{kLiveName});
  EXPECT_FALSE(journal());
  EXPECT_EQ(state(), s);
  EXPECT_EQ(recover(), "recovered false");
}

TEST_F(AppUpdate, ARejectedArchiveLeavesTheInstalledAppAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // the version 2 bundle's folder
    std::string answer;
    bool failedCandidate;
  } cases[] = {
      {"signed by a foreign team", [](const fs::path& dir) { signedBundle(dir, "2.0.0", "foreign"); }, kRejected, true},
      {"signed by the team without Developer ID",
       [](const fs::path& dir) { signedBundle(dir, "2.0.0", "team-development"); }, kRejected, true},
      {"a file added after signing",
       [](const fs::path& dir) {
         writeFile(signedBundle(dir, "2.0.0") / "Contents/MacOS/extra", "x", fs::perms(0644));
       },
       kRejected, true},
      {"a file changed after signing",
       [](const fs::path& dir) {
         writeFile(signedBundle(dir, "2.0.0") / "Contents/Info.plist", "<plist/>", fs::perms(0644));
       },
       kRejected, true},
  };
  const InstallState before = state();
  for (const auto& c : cases) {
    const fs::path dir = work.path() / c.name;
    c.make(dir);
    serveBundle(dir);
    EXPECT_EQ(apply(), c.answer) << c.name;
    EXPECT_EQ(snapshot(live()), liveBefore) << c.name;
    EXPECT_EQ(appsEntries(), std::vector<std::string>{kLiveName}) << c.name;
    EXPECT_TRUE(fs::is_empty(root_ / "staging")) << c.name;
    EXPECT_FALSE(journal()) << c.name;
    auto expected = before;
    expected.updateState = "failed";
    expected.failedCandidateSHA256 = artifact.sha256;
    EXPECT_EQ(state(), expected) << c.name;
  }

  // An archive that is not the one the feed named is refused by staging,
  // before anything else is touched.
  artifact.sha256 = std::string(64, 'b');
  const auto failed = state();
  EXPECT_EQ(apply().substr(0, 16), "DIGEST_MISMATCH|");
  EXPECT_EQ(snapshot(live()), liveBefore);
  EXPECT_EQ(state(), failed);
}

TEST_F(AppUpdate, ALeftoverPreviousAppStopsTheUpdateBeforeAnythingIsUnpacked) {
  fs::create_directory(previous());
  testing::chownTo(previous(), "zorvik-test");
  const InstallState before = state();
  EXPECT_EQ(apply(), "UPDATE_UNKNOWN|A previous app is still staged. The new app was not installed.|final|unknown");
  EXPECT_EQ(snapshot(live()), liveBefore);
  EXPECT_EQ(appsEntries(), (std::vector<std::string>{kLiveName, "Zorvik Lumbra.app.previous"}));
  EXPECT_TRUE(fs::exists(staged()));
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(journal());
}

TEST_F(AppUpdate, AWatchedFileChangedDuringTheUpdateIsReportedWithTheNewAppInPlace) {
  // Another process writes the status file while the new app is assessed.
  beforeRun = [&](const std::string& tool, const std::vector<std::string>&) {
    if (tool == "spctl") std::ofstream(root_ / "config/lumbra-status.json") << "{\"changed\":true}";
  };
  EXPECT_EQ(apply(),
            "PROFILE_TAMPERED|The app update changed credentials or the agent. The previous app is still "
            "available.|final|known");
  EXPECT_EQ(version(live()), "helper 2.0.0\n");
  EXPECT_EQ(version(previous()), "helper 1.0.0\n");
  ASSERT_TRUE(journal());
  EXPECT_EQ(journal()->phase, "replaced");
  EXPECT_EQ(state().installedSHA256, artifact.sha256);
  beforeRun = nullptr;
  EXPECT_EQ(recover(), "recovered false");
  EXPECT_EQ(appsEntries(), std::vector<std::string>{kLiveName});
}

TEST_F(AppUpdate, AnAppThatDoesNotStaySignedInPlaceIsRolledBack) {
  // A file appears in the new bundle once it is live: its second
  // assessment fails. With the rejected path blocked, the previous app
  // cannot be put back, and the journal stays for the next run.
  struct Case {
    const char* name;
    bool blockRejected;
    std::string answer;
  } cases[] = {
      {"restored", false, "UPDATE_FAILED|The new app did not stay signed. The previous app was restored.|final|known"},
      {"a rename of the rollback fails", true, kNotRestored},
  };
  for (const auto& c : cases) {
    const fs::path rejected = apps() / "Zorvik Lumbra.app.rejected";
    fs::remove_all(rejected);
    if (c.blockRejected) {
      fs::create_directories(rejected / "in-the-way");
      chownTree(rejected);
    }
    const InstallState before = state();
    beforeRun = [&](const std::string& tool, const std::vector<std::string>& arguments) {
      if (tool == "codesign" && arguments[0] == "--verify" && arguments.back() == live().string() &&
          version(live()) == "helper 2.0.0\n")
        std::ofstream(live() / "Contents/added") << "x";
    };
    EXPECT_EQ(apply(), c.answer) << c.name;
    if (!c.blockRejected) {
      EXPECT_EQ(snapshot(live()), liveBefore) << c.name;
      EXPECT_EQ(appsEntries(), std::vector<std::string>{kLiveName}) << c.name;
      EXPECT_FALSE(journal()) << c.name;
      auto expected = before;
      expected.updateState = "rolledBack";
      expected.failedCandidateSHA256 = artifact.sha256;
      EXPECT_EQ(state(), expected) << c.name;
    } else {
      // Never "restored" when it was not: the new app is still live.
      EXPECT_EQ(version(live()), "helper 2.0.0\n") << c.name;
      EXPECT_EQ(version(previous()), "helper 1.0.0\n") << c.name;
      ASSERT_TRUE(journal()) << c.name;
      EXPECT_EQ(journal()->phase, "replacing") << c.name;
      EXPECT_EQ(state(), before) << c.name;
      // The next run, with the way clear, rolls back.
      beforeRun = nullptr;
      fs::remove_all(rejected);
      EXPECT_EQ(recover(), "recovered true") << c.name;
      EXPECT_EQ(snapshot(live()), liveBefore) << c.name;
    }
  }
}

TEST_F(AppUpdate, EachCrashPointIsFinishedByTheNextRun) {
  const InstallState before = state();
  struct Case {
    const char* step;
    std::vector<std::string> leftBehind;  // besides the unpack folder
    bool rolledBack;
  } cases[] = {
      {"journal-replacing", {kLiveName}, true},
      {"moved-aside", {"Zorvik Lumbra.app.previous"}, true},
      {"moved-into-place", {kLiveName, "Zorvik Lumbra.app.previous"}, true},
      {"journal-replaced", {kLiveName, "Zorvik Lumbra.app.previous"}, true},
      {"state-written", {kLiveName, "Zorvik Lumbra.app.previous"}, false},
  };
  for (const auto& c : cases) {
    // The process ends as a crash ends it: the child answers nothing.
    EXPECT_THROW(apply(c.step), std::runtime_error) << c.step;
    std::vector<std::string> left;
    for (const auto& name : appsEntries())
      if (!name.starts_with(".zorvik-lumbra-unpack-")) left.push_back(name);
    EXPECT_EQ(left, c.leftBehind) << c.step;
    ASSERT_TRUE(journal()) << c.step;

    EXPECT_EQ(recover(), std::string("recovered ") + (c.rolledBack ? "true" : "false")) << c.step;
    EXPECT_FALSE(journal()) << c.step;
    EXPECT_FALSE(fs::exists(previous())) << c.step;
    EXPECT_FALSE(fs::exists(apps() / "Zorvik Lumbra.app.rejected")) << c.step;
    auto expected = before;
    if (c.rolledBack) {
      EXPECT_EQ(snapshot(live()), liveBefore) << c.step;
      expected.updateState = "rolledBack";
      expected.failedCandidateSHA256 = artifact.sha256;
    } else {
      EXPECT_EQ(version(live()), "helper 2.0.0\n") << c.step;
      expected.installedVersion = "2.0.0";
      expected.installedSequence = 7;
      expected.installedSHA256 = artifact.sha256;
    }
    EXPECT_EQ(state(), expected) << c.step;

    // Back to version 1 for the next step.
    if (!c.rolledBack) {
      fs::remove_all(live());
      signedBundle(apps(), "1.0.0");
      chownTree(live());
    }
    for (const auto& name : appsEntries())
      if (name.starts_with(".zorvik-lumbra-unpack-")) fs::remove_all(apps() / name);
    withLayout(false, [&](InstallLayout& layout) {
      layout.writeState(before);
      return std::string();
    });
  }
}

TEST_F(AppUpdate, RecoveryTouchesNothingItCannotOwn) {
  // A journal naming another place, also through "..", is left alone.
  fs::create_directory(previous());
  testing::chownTo(previous(), "zorvik-test");
  for (const std::string& elsewhere : {(dir_.path() / "other/Applications/Zorvik Lumbra.app").string(),
                                       (apps() / "../Applications/../Other/Zorvik Lumbra.app").string()}) {
    withLayout(false, [&](InstallLayout& layout) {
      layout.writeAppJournal(AppJournal{"replacing", 7, artifact.sha256, "2.0.0", elsewhere, elsewhere + ".previous",
                                        "1.0.0", 6, std::nullopt});
      return std::string();
    });
    EXPECT_EQ(recover(),
              "UPDATE_UNKNOWN|Update outcome is unknown. The app journal is not the owned app path, so nothing further "
              "was changed.|final|unknown")
        << elsewhere;
    EXPECT_EQ(snapshot(live()), liveBefore);
    EXPECT_TRUE(fs::exists(previous()));
    EXPECT_TRUE(journal());
  }

  // A "replaced" journal whose app no longer passes is rolled back, as is
  // one the state does not match.
  fs::remove_all(previous());
  signedBundle(work.path() / "old", "0.9.0");
  fs::rename(live(), previous());
  fs::rename(work.path() / "old" / kLiveName, live());
  chownTree(live());
  put(live() / "Contents/added", "x", fs::perms(0644));
  InstallState s = state();
  s.installedSHA256 = artifact.sha256;
  s.installedSequence = 7;
  withLayout(false, [&](InstallLayout& layout) {
    layout.writeState(s);
    layout.writeAppJournal(AppJournal{"replaced", 7, artifact.sha256, "0.9.0", live().string(), previous().string(),
                                      "1.0.0", 6, std::string(64, 'a')});
    return std::string();
  });
  EXPECT_EQ(recover(), "recovered true");
  EXPECT_EQ(snapshot(live()), liveBefore);
  EXPECT_EQ(appsEntries(), std::vector<std::string>{kLiveName});
  EXPECT_EQ(state().installedSHA256, std::string(64, 'a'));
  EXPECT_EQ(state().installedSequence, 6);
  EXPECT_EQ(state().updateState, "rolledBack");
}

TEST_F(AppUpdate, ALiveAppOnAnotherVolumeIsNeverMoved) {
  // The live app is a mount point of its own: no rename could move it.
  const InstallState before = state();
  const std::string answer = inPrivateMounts([&] {
    if (::mount("other", live().c_str(), "tmpfs", 0, "mode=0755") != 0) return std::string("SKIP");
    signedBundle(apps(), "1.0.0");
    chownTree(live());
    return apply();
  });
  if (answer == "SKIP") GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(answer,
            "UPDATE_FAILED|The app and its staging directory are on different volumes. The installed app was not "
            "changed.|final|known");
  EXPECT_EQ(snapshot(live()), liveBefore);
  EXPECT_EQ(appsEntries(), std::vector<std::string>{kLiveName});
  EXPECT_TRUE(fs::is_empty(root_ / "staging"));
  auto expected = before;
  expected.updateState = "failed";
  expected.failedCandidateSHA256 = artifact.sha256;
  EXPECT_EQ(state(), expected);
}

}  // namespace
}  // namespace zorvik::lumbra
