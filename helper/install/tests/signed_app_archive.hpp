#pragma once
// The bytes of an app archive as the release host serves it: a bundle
// "Zorvik Lumbra.app" signed with one of the build's test keys and zipped,
// either a small one made here or one the test laid out itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testing/env.hpp"

namespace zorvik::lumbra::testing {

// Signs `work`/"Zorvik Lumbra.app" with the test key `key` ("team",
// "foreign"; left unsigned when empty or in a build without the signing
// tool), runs `afterSigning` on the bundle, and answers the bytes of the ZIP
// archive of it (written to `work`/app.zip).
inline std::string zippedSignedApp(const std::filesystem::path& work, const std::string& key,
                                   const std::function<void(const std::filesystem::path&)>& afterSigning = {}) {
  namespace fs = std::filesystem;
  const fs::path app = work / "Zorvik Lumbra.app";
#ifdef ZORVIK_CODESIGN_SIGN_TOOL
  if (!key.empty()) {
    zorvik::testing::RunOptions sign;
    sign.args = {ZORVIK_CODESIGN_SIGN_TOOL, "--key", std::string(ZORVIK_CODESIGN_KEY_DIR) + "/" + key + "-private.pem",
                 app.string()};
    EXPECT_EQ(zorvik::testing::run_process(sign).status, 0);
  }
#endif
  if (afterSigning) afterSigning(app);
  zorvik::testing::RunOptions zip;
  zip.args = {"/usr/bin/zip", "-qrD", (work / "app.zip").string(), "Zorvik Lumbra.app"};
  zip.cwd = work;
  EXPECT_EQ(zorvik::testing::run_process(zip).status, 0);
  return zorvik::testing::read_all(work / "app.zip");
}

// Builds a small bundle in `work` (made), signs it with `key` as above,
// adds one file after signing when `addAfterSigning`, and answers the ZIP
// archive's bytes.
inline std::string signedAppArchive(const std::filesystem::path& work, const std::string& key,
                                    bool addAfterSigning = false) {
  namespace fs = std::filesystem;
  const fs::path app = work / "Zorvik Lumbra.app";
  fs::create_directories(app / "Contents" / "MacOS");
  std::ofstream(app / "Contents" / "Info.plist") << "the new app";
  std::ofstream(app / "Contents" / "MacOS" / "ZorvikLumbraApp") << "#!/bin/sh\n";
  fs::permissions(app / "Contents" / "MacOS" / "ZorvikLumbraApp", fs::perms(0755));
  return zippedSignedApp(work, key, [addAfterSigning](const fs::path& signed_app) {
    if (addAfterSigning) std::ofstream(signed_app / "Contents" / "added") << "added after signing";
  });
}

}  // namespace zorvik::lumbra::testing
