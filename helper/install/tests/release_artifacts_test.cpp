// The runtime carried in an app bundle laid out on disk with a receipt
// signed at test time and real ELF executables, the verified copy into real
// folders, and the app archive staged into a real install root from a real
// HTTPS server on port 443 of loopback playing both release hosts.
#include "install/release_artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <mutex>

#include "install_fixture.hpp"
#include "release_signing.hpp"
#include "session/build_settings.hpp"
#include "session/live_network_client.hpp"
#include "support/architecture.hpp"
#include "support/files.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::artifactRecord;
using testing::kNow;
using testing::kNowPoint;
using testing::outcome;

const std::string kReceipt = "MANIFEST_REJECTED|The bundled release receipt was rejected. Nothing was installed.";
const std::string kAgent = "MANIFEST_REJECTED|The bundled agent was rejected. Nothing was installed.";
const std::string kNotForThisMac = "ARCH_MISMATCH|The bundled agent is not for this Mac. Nothing was installed.";
const std::string kCPU =
    "ARCH_MISMATCH|The agent binary's CPU architecture does not match this Mac. It was not started.";
const std::string kSize =
    "SIZE_MISMATCH|The bundled agent size did not match the signed receipt. Nothing was installed.";
const std::string kDigest =
    "DIGEST_MISMATCH|The bundled agent digest did not match the signed receipt. Nothing was installed.";
const std::string kExists = "UPDATE_FAILED|An installed runtime file already exists. It was not overwritten.";

std::string native() {
  return nativeArchitecture();
}
std::string foreign() {
  return native() == "arm64" ? "amd64" : "arm64";
}

void write(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A real executable of this machine, and the same bytes with the ELF header
// naming the other architecture.
std::string nativeExecutable() {
  return zorvik::testing::read_all("/bin/true");
}
std::string foreignExecutable() {
  std::string bytes = nativeExecutable();
  // e_machine, little-endian: AArch64 183, x86-64 62.
  bytes[18] = static_cast<char>(native() == "arm64" ? 62 : 183);
  bytes[19] = 0;
  return bytes;
}

ReleaseArtifact recordOf(const std::string& component, const std::string& bytes, const std::string& arch) {
  ReleaseArtifact a;
  a.component = component;
  a.version = "1.4.0";
  a.url = "https://" + std::string(build::releaseHost()) + "/releases/1.4.0/macos-" + arch + "/" + component;
  a.sha256 = sha256Hex(bytes);
  a.size = static_cast<std::int64_t>(bytes.size());
  a.arch = arch;
  a.minHelperVersion = "0.2.0";
  a.sequence = 1;
  return a;
}

json recordJson(const std::string& component, const std::string& bytes, const std::string& arch,
                const std::string& minimum = "0.2.0") {
  return artifactRecord(component, arch, sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), "1.4.0", minimum);
}

// An app bundle in a temporary folder carrying an agent, a launcher and the
// receipt for them.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir.path() / "Zorvik Lumbra.app");
    contents = dir.path() / "Zorvik Lumbra.app" / "Contents";
    fs::create_directories(contents / "Helpers");
    fs::create_directories(contents / "Resources");
    agent = nativeExecutable();
    launcher = nativeExecutable() + "launcher";
    write(resources() / "zorvik-agent", agent);
    write(resources() / "zorvik-launcher", launcher);
    sign(json::array({recordJson("zorvik-agent", agent, native()), recordJson("zorvik-launcher", launcher, native()),
                      recordJson("zorvik-agent", "other", foreign())}));
    env = testing::substituteEnvironment(nullptr, nullptr);
    env.helperPath = (contents / "Helpers" / "zorvik-lumbra-helper").string();
    env.verifier = [] { return releaseVerifier(build::releasePublicKey()); };
    env.now = [] { return kNowPoint; };
    env.architecture = native();
  }

  fs::path resources() const { return contents / "Resources"; }
  void sign(json artifacts, std::int64_t expiresAt = kNow + 3600) {
    auto doc = testing::releaseDocument(kNow, std::move(artifacts));
    doc["expiresAt"] = expiresAt;
    write(resources() / "initial-release.json", testing::signedDocument(doc));
  }
  std::string pair(bool checkFiles) {
    return outcome([&] {
      auto p = bundledInitialPair(env, checkFiles);
      if (!p) throw LumbraFailure("NONE", "no pair");
      EXPECT_EQ(p->agentPath, (resources() / "zorvik-agent").string());
      EXPECT_EQ(p->launcherPath, (resources() / "zorvik-launcher").string());
      EXPECT_EQ(p->agent.sha256, sha256Hex(agent));
      EXPECT_EQ(p->launcher.sha256, sha256Hex(launcher));
    });
  }

  zorvik::testing::TempDir dir;
  fs::path contents;
  std::string agent;
  std::string launcher;
  LumbraEnvironment env;
};

TEST(BundledResources, OnlyFromAnAppsHelpersFolder) {
  auto found = bundledResourceURLs("/Applications/X.app/Contents/Helpers/zorvik-lumbra-helper");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->receipt, "/Applications/X.app/Contents/Resources/initial-release.json");
  EXPECT_EQ(found->agent, "/Applications/X.app/Contents/Resources/zorvik-agent");
  EXPECT_EQ(found->launcher, "/Applications/X.app/Contents/Resources/zorvik-launcher");
  EXPECT_EQ(bundledResourceURLs("/a/./X.app/Contents/MacOS/../Helpers/zorvik-lumbra-helper")->receipt,
            "/a/X.app/Contents/Resources/initial-release.json");
  for (const std::string path :
       {"/Contents/Helpers/zorvik-lumbra-helper", "/a/Contents/MacOS/zorvik-lumbra-helper",
        "/a/Contents/Helpers/zorvik-lumbra-helper-2", "a/Contents/Helpers/zorvik-lumbra-helper",
        "/../a/Contents/Helpers/zorvik-lumbra-helper", "/usr/bin/zorvik-lumbra-helper", ""})
    EXPECT_FALSE(bundledResourceURLs(path)) << path;
}

TEST_F(Bundle, TheReceiptVouchesForExactlyOneAgentAndLauncher) {
  EXPECT_EQ(pair(true), "ok");

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string expected;
  };
  const fs::path receipt = resources() / "initial-release.json";
  const std::vector<Case> cases = {
      {"a helper outside a bundle", [&] { env.helperPath = "/usr/local/bin/zorvik-lumbra-helper"; }, "NONE|no pair"},
      {"no receipt", [&] { fs::remove(receipt); }, "NONE|no pair"},
      {"a symlinked receipt",
       [&] {
         fs::rename(receipt, dir.path() / "real.json");
         fs::create_symlink(dir.path() / "real.json", receipt);
       },
       kReceipt},
      {"a folder for a receipt",
       [&] {
         fs::remove(receipt);
         fs::create_directory(receipt);
       },
       kReceipt},
      {"an empty receipt", [&] { write(receipt, ""); }, kReceipt},
      {"a build whose pinned key is unusable", [&] { env.verifier = [] { return releaseVerifier("not a key"); }; },
       "SIGNATURE_INVALID|The pinned release key is unusable. Nothing was changed."},
      {"a receipt signed with another key",
       [&] {
         auto e = json::parse(zorvik::testing::read_all(resources() / "initial-release.json"));
         e["signature"] = zorvik::base64_encode(std::string(64, 's'));
         write(resources() / "initial-release.json", e.dump());
       },
       "SIGNATURE_INVALID|The release signature was rejected. Nothing was changed."},
      {"a receipt over 131,072 bytes", [&] { write(receipt, std::string(131073, ' ')); }, kReceipt},
      {"an expired receipt",
       [&] {
         sign(json::array(
                  {recordJson("zorvik-agent", agent, native()), recordJson("zorvik-launcher", launcher, native())}),
              kNow);
       },
       "MANIFEST_REJECTED|Release metadata was expired or future-dated. Nothing was changed."},
      {"records for the other architecture only",
       [&] {
         sign(json::array(
             {recordJson("zorvik-agent", agent, foreign()), recordJson("zorvik-launcher", launcher, foreign())}));
       },
       kNotForThisMac},
      {"two agents",
       [&] {
         sign(json::array({recordJson("zorvik-agent", agent, native()), recordJson("zorvik-agent", agent, native())}));
       },
       kReceipt},
      {"an app archive beside the pair",
       [&] {
         sign(json::array({recordJson("zorvik-agent", agent, native()),
                           recordJson("zorvik-launcher", launcher, native()),
                           recordJson("zorvik-lumbra-app", "zip", native())}));
       },
       kReceipt},
      {"no launcher", [&] { sign(json::array({recordJson("zorvik-agent", agent, native())})); }, kReceipt},
      {"a launcher needing a newer helper",
       [&] {
         sign(json::array({recordJson("zorvik-agent", agent, native()),
                           recordJson("zorvik-launcher", launcher, native(), "0.3.0")}));
       },
       "UPDATE_UNAVAILABLE|This helper is older than the bundled runtime requires. Nothing was installed."},
      {"a missing agent", [&] { fs::remove(resources() / "zorvik-agent"); }, kAgent},
      {"a symlinked launcher",
       [&] {
         fs::rename(resources() / "zorvik-launcher", dir.path() / "launcher");
         fs::create_symlink(dir.path() / "launcher", resources() / "zorvik-launcher");
       },
       kAgent},
      {"an agent a byte longer", [&] { write(resources() / "zorvik-agent", agent + "x"); }, kSize},
      {"an agent with one byte changed",
       [&] {
         std::string changed = agent;
         changed.back() ^= 1;
         write(resources() / "zorvik-agent", changed);
       },
       kDigest},
      {"an agent built for the other architecture",
       [&] {
         agent = foreignExecutable();
         write(resources() / "zorvik-agent", agent);
         sign(json::array(
             {recordJson("zorvik-agent", agent, native()), recordJson("zorvik-launcher", launcher, native())}));
       },
       kCPU},
  };
  for (const auto& c : cases) {
    SetUp();
    c.change();
    EXPECT_EQ(pair(true), c.expected) << c.name;
  }
  // Without the file checks, missing files still give the pair.
  SetUp();
  fs::remove(resources() / "zorvik-agent");
  fs::remove(resources() / "zorvik-launcher");
  EXPECT_EQ(pair(false), "ok");
}

class VerifiedCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Past the 1 MiB buffer, so the copy takes several reads.
    bytes = nativeExecutable();
    bytes += std::string(2 * 1048576 + 17, 'z');
    source = dir.path() / "source";
    write(source, bytes);
    fs::create_directory(dir.path() / "slots");
    fs::permissions(dir.path() / "slots", fs::perms(0700));
  }
  std::string copy(const fs::path& to, const ReleaseArtifact& record) {
    return outcome([&] { copyVerifiedBinary(source, to, record, native()); });
  }

  zorvik::testing::TempDir dir;
  std::string bytes;
  fs::path source;
};

TEST_F(VerifiedCopy, MakesOneNewFlushedExecutableInAnOwnerOnlyFolder) {
  const auto record = recordOf("zorvik-agent", bytes, native());
  const fs::path to = dir.path() / "slots" / "a" / "zorvik-agent";
  EXPECT_EQ(copy(to, record), "ok");
  EXPECT_EQ(zorvik::testing::read_all(to), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(to.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Only one level is made.
  EXPECT_EQ(copy(dir.path() / "slots" / "b" / "c" / "zorvik-agent", record),
            "UNSAFE_PATH|Could not create the install directory. Nothing else was changed.");
  EXPECT_FALSE(fs::exists(dir.path() / "slots" / "b"));
  // The folder must be owner-only.
  fs::create_directory(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0755));
  EXPECT_EQ(copy(dir.path() / "open" / "zorvik-agent", record),
            "UNSAFE_PATH|An install directory failed its ownership or symlink check. Nothing was changed.");
  EXPECT_TRUE(fs::is_empty(dir.path() / "open"));
  // The source is checked first, its architecture included.
  EXPECT_EQ(copy(dir.path() / "slots" / "d", recordOf("zorvik-agent", bytes, foreign())), kNotForThisMac);
  write(source, foreignExecutable());
  EXPECT_EQ(copy(dir.path() / "slots" / "d", recordOf("zorvik-agent", foreignExecutable(), native())), kCPU);
  EXPECT_FALSE(fs::exists(dir.path() / "slots" / "d"));
}

TEST_F(VerifiedCopy, NeverOverwritesAFileOrADanglingLink) {
  const auto record = recordOf("zorvik-agent", bytes, native());
  const fs::path file = dir.path() / "slots" / "zorvik-agent";
  write(file, "installed");
  const fs::path link = dir.path() / "slots" / "zorvik-launcher";
  fs::create_symlink(dir.path() / "nowhere", link);
  EXPECT_EQ(copy(file, record), kExists);
  EXPECT_EQ(copy(link, record), kExists);
  EXPECT_EQ(zorvik::testing::read_all(file), "installed");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), dir.path() / "nowhere");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST_F(VerifiedCopy, ASourceChangedAfterItsCheckLeavesNoCopy) {
  const std::string digest = sha256Hex(bytes);
  const auto size = static_cast<std::int64_t>(bytes.size());
  const fs::path to = dir.path() / "slots" / "zorvik-agent";
  struct Case {
    std::string name;
    std::string source;
    std::int64_t size;
    std::string digest;
    std::string expected;
  };
  // The copy is held to the checked size and digest, whatever the file is now.
  const std::vector<Case> cases = {
      {"grown by a byte", bytes + "x", size, digest, kSize},
      {"shrunk by a byte", bytes.substr(0, bytes.size() - 1), size, digest, kDigest},
      {"a byte changed", bytes.substr(0, bytes.size() - 1) + "y", size, digest, kDigest},
      {"unchanged", bytes, size, digest, "ok"},
  };
  for (const auto& c : cases) {
    write(source, c.source);
    fs::remove(to);
    EXPECT_EQ(outcome([&] { release_copy::streamCopyNoFollow(source, to, c.size, c.digest, 0755); }), c.expected)
        << c.name;
    EXPECT_EQ(fs::exists(to), c.expected == "ok") << c.name;
  }
  // A linked source is refused before anything is made.
  fs::remove(to);
  fs::create_symlink(source, dir.path() / "link");
  EXPECT_EQ(outcome([&] { release_copy::streamCopyNoFollow(dir.path() / "link", to, size, digest, 0755); }), kAgent);
  EXPECT_FALSE(fs::exists(to));
}

// Both release hosts on one loopback server, told apart by the Host header.
class Staging : public testing::InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    if (IsSkipped()) return;
    install();
    ca = dir_.path() / "ca.pem";
    server = testing::releaseServer(ca);
    body = std::string(300000, 'p') + "archive";
    artifact = testing::appArchiveArtifact("1.2.0", body);
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // `primary` answers for the release host; the alternate serves the body.
  void serve(std::function<zorvik::testing::HttpResponse()> primary) {
    {
      std::lock_guard lock(mutex);
      hostsAsked.clear();
    }
    server->handle("GET", "/releases/1.2.0/macos-arm64/ZorvikLumbra.zip",
                   [this, primary](const zorvik::testing::HttpRequest& r) {
                     std::string host = r.header("Host").value_or("");
                     {
                       std::lock_guard lock(mutex);
                       hostsAsked.push_back(host);
                     }
                     if (host == build::releaseHost()) return primary();
                     return zorvik::testing::HttpResponse{.body = body};
                   });
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex);
    return hostsAsked;
  }

  // Stages `record` as the test user; "ok" and the staged bytes, or the failure.
  std::string stage(const ReleaseArtifact& record) {
    EXPECT_TRUE(server->wait_idle());
    return withLayout(false, [&](InstallLayout& layout) {
      auto env = environment();
      env.resources = std::make_shared<LiveNetworkClient>(ca.string());
      auto staged = stageAppZip(env, layout, record);
      if (staged != root_ / "staging" / "zorvik-lumbra-app.zip") return "staged at " + staged.string();
      return "ok " + std::to_string(fs::file_size(staged)) + " " + sha256File(staged);
    });
  }
  std::string staged() const { return "ok " + std::to_string(body.size()) + " " + sha256Hex(body); }

  std::unique_ptr<zorvik::testing::HttpsServer> server;
  fs::path ca;
  std::string body;
  ReleaseArtifact artifact;
  std::mutex mutex;
  std::vector<std::string> hostsAsked;
};

TEST_F(Staging, TheArchiveIsStagedWholeFromEitherHost) {
  // Whatever stood at the destination goes first.
  fs::create_directory(root_ / "staging" / "zorvik-lumbra-app.zip");
  put(root_ / "staging" / "zorvik-lumbra-app.zip" / "old", "old");
  testing::chownTo(root_ / "staging" / "zorvik-lumbra-app.zip", "zorvik-test");
  serve([this] { return zorvik::testing::HttpResponse{.body = body}; });
  EXPECT_EQ(stage(artifact), staged());
  EXPECT_EQ(asked(), std::vector<std::string>{std::string(build::releaseHost())});

  // A 500 from the release host: exactly one request to the other host.
  serve([] { return zorvik::testing::HttpResponse{.status = 500, .body = "down"}; });
  EXPECT_EQ(stage(artifact), staged());
  EXPECT_EQ(asked(),
            (std::vector<std::string>{std::string(build::releaseHost()), std::string(build::releaseAlternateHost())}));
}

TEST_F(Staging, ARefusedDownloadLeavesNoArchive) {
  struct Case {
    std::string name;
    std::function<zorvik::testing::HttpResponse()> primary;
    std::function<void(ReleaseArtifact&)> edit;
    std::string expected;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"a body one byte short", [this] { return zorvik::testing::HttpResponse{.body = body.substr(1)}; },
       [](ReleaseArtifact&) {},
       "SIZE_MISMATCH|The download size did not match the signed manifest. The installed app was not "
       "changed.|final|known",
       1},
      {"another digest", [this] { return zorvik::testing::HttpResponse{.body = body}; },
       [](ReleaseArtifact& a) { a.sha256 = std::string(64, '0'); },
       "DIGEST_MISMATCH|The download digest did not match the signed manifest. The installed app was not "
       "changed.|final|known",
       1},
      {"a redirect",
       [] { return zorvik::testing::redirect_to("https://" + std::string(build::releaseAlternateHost()) + "/x"); },
       [](ReleaseArtifact&) {},
       "REDIRECT_REJECTED|The release host redirected. The download was refused and the installed binary was not "
       "changed.|final|known",
       1},
      {"another component", [this] { return zorvik::testing::HttpResponse{.body = body}; },
       [](ReleaseArtifact& a) { a.component = "zorvik-agent"; },
       "MANIFEST_REJECTED|Release metadata was rejected. Nothing was changed.|final|known", 0},
  };
  for (const auto& c : cases) {
    serve(c.primary);
    auto record = artifact;
    c.edit(record);
    EXPECT_EQ(stage(record), c.expected) << c.name;
    EXPECT_EQ(asked().size(), c.requests) << c.name;
    EXPECT_TRUE(fs::is_empty(root_ / "staging")) << c.name;
  }
  // Both hosts failing: the second failure is the answer, and nothing stays.
  server->handle("GET", "/releases/1.2.0/macos-arm64/ZorvikLumbra.zip", [](const zorvik::testing::HttpRequest&) {
    return zorvik::testing::HttpResponse{.status = 503, .body = "down"};
  });
  EXPECT_EQ(stage(artifact), "NETWORK|The download failed. The installed binary was not changed.|retryable|known");
  EXPECT_TRUE(fs::is_empty(root_ / "staging"));
}

}  // namespace
}  // namespace zorvik::lumbra
