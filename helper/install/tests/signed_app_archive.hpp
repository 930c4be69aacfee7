#pragma once
// The bytes of an app archive as the release host serves it: a small bundle
// "Zorvik Lumbra.app" signed with one of the build's test keys and zipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/env.hpp"

namespace zorvik::lumbra::testing {

// Builds the bundle in `work` (made), signs it with the test key `key`
// ("team", "foreign"; left unsigned when empty or in a build without the
// signing tool), adds one file after signing when `addAfterSigning`, and
// answers the ZIP archive's bytes.
inline std::string signedAppArchive(const std::filesystem::path& work, const std::string& key,
                                    bool addAfterSigning = false) {
  namespace fs = std::filesystem;
  const fs::path app = work / "Zorvik Lumbra.app";
  fs::create_directories(app / "Contents" / "MacOS");
  std::ofstream(app / "Contents" / "Info.plist") << "the new app";
  std::ofstream(app / "Contents" / "MacOS" / "ZorvikLumbraApp") << "#!/bin/sh\n";
  fs::permissions(app / "Contents" / "MacOS" / "ZorvikLumbraApp", fs::perms(0755));
#ifdef ZORVIK_CODESIGN_SIGN_TOOL
  if (!key.empty()) {
    zorvik::testing::RunOptions sign;
    sign.args = {ZORVIK_CODESIGN_SIGN_TOOL, "--key", std::string(ZORVIK_CODESIGN_KEY_DIR) + "/" + key + "-private.pem",
                 app.string()};
    EXPECT_EQ(zorvik::testing::run_process(sign).status, 0);
  }
#endif
  if (addAfterSigning) std::ofstream(app / "Contents" / "added") << "added after signing";
  zorvik::testing::RunOptions zip;
  zip.args = {"/usr/bin/zip", "-qrD", (work / "app.zip").string(), "Zorvik Lumbra.app"};
  zip.cwd = work;
  EXPECT_EQ(zorvik::testing::run_process(zip).status, 0);
  return zorvik::testing::read_all(work / "app.zip");
}

}  // namespace zorvik::lumbra::testing
