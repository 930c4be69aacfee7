// The built helper, found beside the app in a copy of the bundle and read
// end to end through one helper run as the test user: on an empty home, and
// on an install laid out with the helper tests' fixtures whose folder and
// device names hold the words the reader refuses and whose lists are at
// the helper's caps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud_root.hpp"
#include "lumbra_app/start.hpp"
#include "lumbra_bridge/helper/run.hpp"

namespace zorvik::desktop::helper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BuiltHelper : public zorvik::lumbra::testing::CloudRoot {
 protected:
  void SetUp() override {
    CloudRoot::SetUp();
    if (IsSkipped()) return;
    // The bundle's app and helper, copied where the test user reaches them.
    const fs::path build =
        zorvik::testing::bin_path("ZorvikLumbraApp").parent_path().parent_path() / "Zorvik Lumbra.app";
    fs::copy(build, dir_.path() / "Zorvik Lumbra.app", fs::copy_options::recursive);
    const fs::path contents = dir_.path() / "Zorvik Lumbra.app" / "Contents";
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "Zorvik Lumbra.app"))
      if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
    fs::permissions(dir_.path() / "Zorvik Lumbra.app", fs::perms(0755));
    app_ = contents / "MacOS" / "ZorvikLumbraApp";
  }

  // One status run as the test user: its outcome and each event, the
  // status ones as the members the test looks at.
  std::string status_run() const {
    const auto helper = resolve_helper(app_, std::nullopt);
    if (!helper) return "no helper";
    return zorvik::lumbra::testing::asTestUser([&] {
      ::setenv("HOME", home_.c_str(), 1);
      ::setenv("PATH", "/usr/bin:/bin", 1);
      ::setenv("ZORVIK_STANDIN_STATE_DIR", state_.c_str(), 1);
      std::string out;
      const std::atomic<bool> never{false};
      const RunOutcome outcome = run(*helper, "status", std::nullopt, never, never, [&](protocol::HelperEvent e) {
        if (const auto* s = std::get_if<desktop::Status>(&e)) {
          out += "status installed=" + std::to_string(s->installed) + " name=" + s->device_name.value_or("-") +
                 " roots=" + std::to_string(s->approved_roots.size()) +
                 " writes=" + std::to_string(s->write_roots.size()) +
                 " origins=" + std::to_string(s->download_origins.size()) + " binding=" + s->binding_id.value_or("-") +
                 "\n";
          for (const auto& r : s->approved_roots) out += r + "\n";
        } else {
          out += "event " + std::to_string(e.index()) + "\n";
        }
      });
      return out + describe(outcome);
    });
  }

  fs::path app_;
};

TEST_F(BuiltHelper, AnEmptyHomeReadsAsNotInstalled) {
  EXPECT_EQ(status_run(), "status installed=0 name=- roots=0 writes=0 origins=0 binding=-\nExited(0)");
}

TEST_F(BuiltHelper, MarkedWordsInNamesAndListsAtTheCapsRead) {
  const std::string binding = std::string(64, 'b') + std::string(64, '9');
  completeInstall(binding);
  // Each word the reader refuses in a raw line, in the device's and the
  // folders' names; the helper writes each one's first letter escaped.
  const std::string words = "Bearer-----PRIVATE BEGIN privateKey statusToken";
  const std::string device = "Robin's " + words;
  // Eight folders of 192 bytes, 1,536 together: the helper's cap.
  std::vector<std::string> roots;
  for (char tag = 'a'; tag < 'a' + 8; ++tag) {
    std::string path = home_.string() + "/" + words + " " + tag + "/";
    path.resize(192, 'y');
    roots.push_back(path);
  }
  // Eight download origins of the longest host, 253 octets.
  std::vector<std::string> origins;
  for (char tag = 'a'; tag < 'a' + 8; ++tag) {
    std::string host(1, tag);
    while (host.size() < 251) host += ".a";
    origins.push_back("https://" + host + "aa");
  }
  changeState([&](zorvik::lumbra::InstallState& s) {
    s.deviceName = device;
    s.approvedRoots = roots;
    s.fileScope = "folders";
  });
  put(root_ / "config" / "lumbra-write-policy.json",
      json{{"approved_roots", roots}, {"binding_id", binding}, {"enabled", true}, {"schema", 1}}.dump());
  ASSERT_EQ(withLayout(false,
                       [&](zorvik::lumbra::InstallLayout& layout) {
                         layout.writeDownloadPolicy(binding, true, origins);
                         return std::string("ok");
                       }),
            "ok");
  std::string expected = "status installed=1 name=" + device + " roots=8 writes=8 origins=8 binding=" + binding + "\n";
  for (const auto& r : roots) expected += r + "\n";
  EXPECT_EQ(status_run(), expected + "Exited(0)");
}

}  // namespace
}  // namespace zorvik::desktop::helper
