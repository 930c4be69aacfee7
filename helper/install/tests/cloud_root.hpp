#pragma once
// An install beside the launchctl stand-in for the tests that look at the
// cloud side of the status: enrolled with the device-status address in its
// state, a script agent selected in slots/a and a launcher beside the slots,
// a status token, and the built helper run as the test user with the
// stand-in's state folder.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "job_domain_fixture.hpp"
#include "root_builder.hpp"
#include "session/cloud_addresses.hpp"

namespace zorvik::lumbra::testing {

class CloudRoot : public JobDomainFixture {
 protected:
  // An enrolled install of `binding` (scripts stand in for the agent and the
  // launcher: the version query and the node listing find nothing).
  void completeInstall(const std::string& binding = "bind-1") const {
    ASSERT_EQ(withLayout(true,
                         [&](InstallLayout& layout) {
                           writeEnrolment(layout, binding);
                           auto state = layout.readState();
                           state.statusURL = DeviceStatus::url();
                           layout.writeState(state);
                           return std::string("ok");
                         }),
              "ok");
    const fs::path slots = root_ / "slots";
    fs::create_directories(slots / "a");
    fs::permissions(slots / "a", fs::perms(0700));
    chownTo(slots / "a", "zorvik-test");
    put(slots / "a" / "zorvik-agent", "#!/bin/sh\nexit 1\n", fs::perms(0755));
    put(slots / "zorvik-launcher", "#!/bin/sh\n", fs::perms(0755));
    fs::create_directory_symlink("a", slots / "current");
    chownTo(slots / "current", "zorvik-test");
  }

  // The install state read, changed by `change` and written as the test user.
  void changeState(const std::function<void(InstallState&)>& change) const {
    ASSERT_EQ(withLayout(false,
                         [&](InstallLayout& layout) {
                           auto state = layout.readState();
                           change(state);
                           layout.writeState(state);
                           return std::string("ok");
                         }),
              "ok");
  }

  // config/lumbra-status.json holding `token` for an hour from now.
  void writeToken(const std::string& token, const std::string& binding = "bind-1") const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    put(root_ / "config" / "lumbra-status.json",
        nlohmann::json{{"bindingId", binding}, {"expiresAt", now + 3600}, {"schema", 1}, {"statusToken", token}}
            .dump());
  }

  HelperRun helper(const std::string& command, const std::string& request = "") const {
    return runHelper(zorvik::testing::bin_path("zorvik-lumbra-helper"), command, request, home_,
                     {{"ZORVIK_STANDIN_STATE_DIR", state_.string()}});
  }

  // The built helper trusts this file beside the system's roots.
  static void trust(const fs::path& caFile) {
    std::error_code ec;
    fs::remove(ZORVIK_LUMBRA_TEST_CA, ec);
    fs::copy_file(caFile, ZORVIK_LUMBRA_TEST_CA);
    fs::permissions(ZORVIK_LUMBRA_TEST_CA, fs::perms(0644));
  }
};

}  // namespace zorvik::lumbra::testing
