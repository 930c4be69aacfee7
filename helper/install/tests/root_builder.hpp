#pragma once
// Install roots for the tests, made the way the helper leaves them: a home
// folder of the test user under /srv (not under a temporary folder, which
// the plug-ins refuse to read from), the root opened by the helper's own
// layout (0700 folders), then config/state.json, certs/, the profile and an
// agent in slots/a. Library calls run as the test user through `asTestUser`.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/profile_document.hpp"
#include "install_fixture.hpp"
#include "support/process.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra::testing {

// The state of an enrolled install of `bindingId`, the device's certificate
// files and a profile, written through the open layout.
inline void writeEnrolment(InstallLayout& layout, const std::string& bindingId) {
  InstallState state;
  state.deviceName = "Test Mac";
  state.bindingId = bindingId;
  state.enrolled = true;
  layout.writeState(state);
  for (const char* name : {"device.crt", "device.key", "ca.pem"})
    InstallLayout::writeSecret(layout.root() / "certs" / name, "material");
  // The consented profile, which the status keeps current while the agent is stopped.
  InstallLayout::writeSecret(layout.root() / "config" / "profile.yaml",
                             profileDocument("Test Mac", "mqtts://broker.example:8883", "dev-1", "zorvik/dev-1",
                                             (layout.root() / "certs").string(), false));
}

class LumbraRoot : public ::testing::Test {
 public:
  void SetUp() override {
    if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the zorvik-test user";
    std::string base = baseTemplate_;
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    base_ = base;
    fs::permissions(base_, fs::perms(0755));
    home_ = base_ / homeName_;
    fs::create_directories(home_ / "Library" / "Application Support");
    for (const auto& p : {home_, home_ / "Library", home_ / "Library" / "Application Support"}) {
      fs::permissions(p, fs::perms(0700));
      chownTo(p, "zorvik-test");
    }
    root_ = home_ / std::string(kInstallRootPath);
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  // The test user's world with the real process runner.
  LumbraEnvironment environment() const {
    auto env = substituteEnvironment(nullptr, nullptr);
    env.home = home_;
    env.run = runProcess;
    return env;
  }

  std::string withLayout(const std::function<std::string(InstallLayout&)>& then, bool create = false) const {
    return asTestUser([&] {
      auto layout = InstallLayout::open(root_, environment(), create);
      return then(*layout);
    });
  }

  // An enrolled install of binding `bindingId`: the layout's folders, the
  // state, the device's certificate files and a profile.
  void install(const std::string& bindingId = "bind-1") const {
    ASSERT_EQ(withLayout(
                  [&](InstallLayout& layout) {
                    writeEnrolment(layout, bindingId);
                    return std::string("ok");
                  },
                  true),
              "ok");
  }

  // The build's agent copied into slots/a, the user's and executable.
  fs::path placeAgent() const {
    const fs::path slot = root_ / "slots" / "a";
    fs::create_directories(slot);
    fs::permissions(slot, fs::perms(0700));
    chownTo(slot, "zorvik-test");
    const fs::path agent = slot / "zorvik-agent";
    fs::copy_file(zorvik::testing::bin_path("zorvik-agent"), agent, fs::copy_options::overwrite_existing);
    fs::permissions(agent, fs::perms(0755));
    chownTo(agent, "zorvik-test");
    return agent;
  }

  // A shell script standing in for the agent.
  fs::path fakeAgent(const std::string& name, const std::string& body) const {
    const fs::path dir = base_ / "agents";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    const fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  // A file written as root and handed to the test user.
  void put(const fs::path& path, const std::string& data, fs::perms mode = fs::perms(0600)) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    fs::permissions(path, mode);
    chownTo(path, "zorvik-test");
  }
  // A folder of the test user, with its parents up to the home folder.
  fs::path folder(const fs::path& path, fs::perms mode = fs::perms(0700)) const {
    fs::create_directories(path);
    for (fs::path p = path; p != home_ && p.string().starts_with(home_.string() + "/"); p = p.parent_path()) {
      fs::permissions(p, mode);
      chownTo(p, "zorvik-test");
    }
    return path;
  }

  // Set before SetUp for a shorter root: the plug-ins' sockets under it
  // must stay below 104 bytes.
  std::string baseTemplate_ = "/srv/zorvik-lumbra-XXXXXX";
  std::string homeName_ = "home";
  fs::path base_;
  fs::path home_;
  fs::path root_;
};

}  // namespace zorvik::lumbra::testing
