// The production environment's own values, the pinned release key, where the
// app is found from the helper's path, and opening a page in Chrome.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>

#include "session/app_location.hpp"
#include "session/build_settings.hpp"
#include "session/environment.hpp"
#include "session/machine_fingerprint.hpp"
#include "support/failure.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra {
namespace {

TEST(ProductionEnvironment, TakesItsValuesFromTheProcess) {
  zorvik::testing::TempDir home;
  zorvik::testing::ScopedEnv vars;
  vars.set("HOME", home.path().string()).set("ZORVIK_LUMBRA_FULL_DISK_ACCESS", "1");
  auto env = LumbraEnvironment::production();
  EXPECT_EQ(env.home, home.path());
  EXPECT_EQ(env.identity.uid, ::getuid());
  EXPECT_EQ(env.identity.gid, ::getgid());
  EXPECT_EQ(env.helperPath, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(env.appExecutable,
            (home.path() / "Applications/Zorvik Lumbra.app/Contents/MacOS/ZorvikLumbraApp").string());
  EXPECT_EQ(env.inheritedEnvironment.at("ZORVIK_LUMBRA_FULL_DISK_ACCESS"), "1");
  EXPECT_TRUE(env.architecture == "amd64" || env.architecture == "arm64" || env.architecture == "unknown");
  EXPECT_TRUE(env.allowApply);
  EXPECT_EQ(env.livenessWindow, 2.0);
  EXPECT_EQ(env.jitterMax, 120.0);
  for (int i = 0; i < 100; ++i) {
    double u = env.randomUnit();
    EXPECT_TRUE(u >= 0.0 && u < 1.0) << u;
  }
  EXPECT_TRUE(env.fileExists(home.path().string()));
  EXPECT_FALSE(env.fileExists((home.path() / "missing").string()));
  EXPECT_EQ(env.verifier().keyId, "lumbra-release-2026-01");
  EXPECT_EQ(env.machineID(), MachineFingerprint::platformUUID());
  // No Chrome under this home folder (and none in /Applications here).
  EXPECT_FALSE(env.openInChrome("https://example.test/"));
}

std::string verifierFailure(const std::string& key) {
  try {
    releaseVerifier(key);
  } catch (const LumbraFailure& f) {
    EXPECT_EQ(f.code, "SIGNATURE_INVALID");
    EXPECT_FALSE(f.retryable);
    return f.message;
  }
  return "(accepted)";
}

TEST(ReleaseVerifier, OnlyThirtyTwoBytesOfStrictBase64) {
  const std::string unusable = "The pinned release key is unusable. Nothing was changed.";
  const std::string good = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  EXPECT_NE(releaseVerifier(good).publicKey, nullptr);
  for (const std::string& key :
       {std::string(""), good.substr(0, 43), good + "AAAA", std::string("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"),
        std::string("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp="),  // stray low bits
        std::string("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo="),  // base64url
        std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="),  // 31 bytes
        std::string(" 1qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")})
    EXPECT_EQ(verifierFailure(key), unusable) << key;
}

#ifdef ZORVIK_LUMBRA_RELEASE_KEY_DIR
TEST(ReleaseVerifier, ThePinnedKeyIsTheBuildTreesKey) {
  FILE* f = std::fopen(ZORVIK_LUMBRA_RELEASE_KEY_DIR "/release-private.pem", "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* priv = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(priv, nullptr);
  const std::string message = "release feed";
  unsigned char sig[64];
  std::size_t sigLen = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, priv), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(priv);

  auto verifier = releaseVerifier(build::releasePublicKey());
  ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, verifier.publicKey.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, sig, sigLen, reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  EVP_MD_CTX_free(ctx);
}
#endif

TEST(AppLocation, TheBundleAroundTheHelper) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> bundles = {
      {"/Applications/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper", "/Applications/Zorvik Lumbra.app"},
      {"/x//y/./B.app/Contents/Helpers/../Helpers/zorvik-lumbra-helper", "/x/y/B.app"},
      {"/Contents/Helpers/zorvik-lumbra-helper", std::nullopt},
      {"/a/Contents/MacOS/zorvik-lumbra-helper", std::nullopt},
      {"/a/Contents/Helpers/zorvik-lumbra-helper2", std::nullopt},
      {"a/Contents/Helpers/zorvik-lumbra-helper", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, bundle] : bundles) EXPECT_EQ(ownAppBundle(path), bundle) << path;

  const std::filesystem::path home = "/Users/u";
  EXPECT_EQ(installedAppFolder(home, "/Applications/Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper"),
            "/Applications");
  EXPECT_EQ(installedAppFolder(home, "/Applications/Other.app/Contents/Helpers/zorvik-lumbra-helper"),
            "/Users/u/Applications");
  EXPECT_EQ(installedAppFolder(home, "/tmp/zorvik-lumbra-helper"), "/Users/u/Applications");
}

TEST(OpenInChrome, NeedsChromeAndAURLWithAScheme) {
  const std::filesystem::path home = "/Users/u";
  struct Case {
    std::set<std::string> existing;
    std::string url;
    int runStatus;
    bool expected;
    std::vector<std::string> arguments;  // empty: the tool is not run
  };
  const std::string shared = "/Applications/Google Chrome.app";
  const std::string own = "/Users/u/Applications/Google Chrome.app";
  const std::vector<Case> cases = {
      {{shared, own}, "https://example.test/a?b=c#d", 0, true, {"-a", shared, "https://example.test/a?b=c#d"}},
      {{own}, "chrome://extensions", 0, true, {"-a", own, "chrome://extensions"}},
      {{shared}, "https://example.test/", 1, false, {"-a", shared, "https://example.test/"}},
      {{}, "https://example.test/", 0, false, {}},
      {{shared}, "example.test/path", 0, false, {}},
      {{shared}, "-a:x", 0, false, {}},
      {{shared}, "https://exa mple.test/", 0, false, {}},
      {{shared}, "", 0, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    std::map<std::string, std::string> seenEnv;
    RunFunction run = [&](const std::string& exe, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& environment, double timeout,
                          const std::optional<std::string>& cwd) {
      EXPECT_EQ(std::filesystem::path(exe).filename(), "open");
      EXPECT_EQ(timeout, 30.0);
      EXPECT_FALSE(cwd);
      seen = args;
      seenEnv = environment;
      ProcessOutput out;
      out.status = c.runStatus;
      return out;
    };
    auto exists = [&](const std::string& p) { return c.existing.contains(p); };
    EXPECT_EQ(openURLInChrome(home, exists, run, {{"DISPLAY", ":1"}, {"SECRET", "x"}}, c.url), c.expected) << c.url;
    EXPECT_EQ(seen, c.arguments) << c.url;
    if (!seen.empty()) {
      EXPECT_EQ(seenEnv, (std::map<std::string, std::string>{
                             {"DISPLAY", ":1"}, {"HOME", "/Users/u"}, {"PATH", "/bin:/usr/bin"}}));
    }
  }
}

}  // namespace
}  // namespace zorvik::lumbra
