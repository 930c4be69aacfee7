// The runtime placement run as the test user from the build's app bundle:
// the bundle's signed receipt, agent, launcher and stand-in tools placed into
// an enrolled install's slots, the checks that refuse a layout that is not
// the documented one (leaving it exactly as it was), and the validation run
// of the agent in a throw-away root.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "install/agent_version.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/profile_document.hpp"
#include "install/read_policy.hpp"
#include "install/runtime_placement.hpp"
#include "install/runtime_slots.hpp"
#include "install/state_seed.hpp"
#include "root_builder.hpp"
#include "session/environment.hpp"
#include "session/release.hpp"
#include "support/architecture.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra::testing {
namespace {

using zorvik::testing::read_all;

const fs::path kBundle = ZORVIK_LUMBRA_BUNDLE;
const fs::path kStandIns = kBundle / "Contents" / "libexec" / "zorvik";

// A refusal as failureText gives it: final, its outcome known.
std::string refusal(const char* code, const char* message) {
  return std::string(code) + "|" + message + "|final|known";
}

const std::string kNotRelative =
    refusal("UNSAFE_PATH", "The current slot is not the documented relative link. The agent was not started.");
const std::string kLoneMarker =
    refusal("UNSAFE_PATH", "A slot marker exists without the current link. It was not replaced.");
const std::string kNotExecutable =
    refusal("VALIDATION_FAILED", "The slot agent is not an owned executable. It was not started.");
const std::string kLauncherNotExecutable =
    refusal("VALIDATION_FAILED", "The launcher is not an owned executable. It was not started.");
const std::string kArchMismatch =
    refusal("ARCH_MISMATCH", "The agent binary's CPU architecture does not match this Mac. It was not started.");
const std::string kNoPair =
    refusal("MANIFEST_REJECTED", "The bundled agent and launcher are missing. Nothing was installed.");
const std::string kTampered =
    refusal("PROFILE_TAMPERED", "Validation changed the profile or credentials. The agent was not started.");
const std::string kFailedValidation = refusal("VALIDATION_FAILED", "The agent failed validation. It was not started.");

// The first bytes of a 64-bit ELF program for this machine or the other one.
std::string elfHeader(bool native) {
  std::string header(64, '\0');
  header.replace(0, 8,
                 "\x7f"
                 "ELF\x02\x01\x01\x00",
                 8);
  header[16] = 2;
  header[18] = static_cast<char>((nativeArchitecture() == "arm64") == native ? 183 : 62);
  return header + "\n";
}

class RuntimePlacement : public LumbraRoot {
 protected:
  void SetUp() override {
    LumbraRoot::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::exists(kBundle / "Contents" / "Resources" / "initial-release.json"))
        << "the build's app bundle carries no release receipt";
    install();
    // An enrolled install with one approved folder and the profile the
    // helper renders for it, so the upkeep before the placement keeps it.
    ASSERT_EQ(withLayout([&](InstallLayout& layout) {
                InstallState state = layout.readState();
                state.approvedRoots = {(home_ / "Documents").string()};
                layout.writeState(state);
                InstallLayout::writeSecret(layout.root() / "config" / "profile.yaml", profile());
                InstallLayout::writeSecret(layout.root() / "certs" / "device.key", "device key\n");
                return std::string("ok");
              }),
              "ok");
  }

  std::string profile() const {
    return profileDocument("Test Mac", "mqtts://broker.example:8883", "dev-1", "zorvik/dev-1",
                           (root_ / "certs").string(), false);
  }

  // The test user's world, its helper the build bundle's.
  LumbraEnvironment bundleEnvironment(const fs::path& bundle = kBundle) const {
    auto env = environment();
    env.now = [] { return std::chrono::system_clock::now(); };
    env.architecture = nativeArchitecture();
    env.helperPath = (bundle / "Contents" / "Helpers" / "zorvik-lumbra-helper").string();
    env.verifier = [] { return releaseVerifier(ReleaseTrust::publicKeyBase64()); };
    return env;
  }

  // One placement as the test user; "ok" or the failure's text.
  std::string place(const LumbraEnvironment& env) const {
    return withLayout([&](InstallLayout& layout) {
      InstallState state = layout.readState();
      placeBundledRuntime(env, layout, state);
      if (layout.readState().agentDigest != state.agentDigest) return std::string("the digest was not written");
      return std::string("ok");
    });
  }
  std::string place() const { return place(bundleEnvironment()); }

  // Runs `fn` on the open layout as the test user.
  std::string onLayout(const std::function<std::string(const InstallLayout&)>& fn) const {
    return withLayout([&](InstallLayout& layout) { return fn(layout); });
  }

  fs::path slots() const { return root_ / "slots"; }
};

TEST_F(RuntimePlacement, AFreshInstallGetsTheBundledRuntimeSeededLinkedAndValidated) {
  const auto material = [&] {
    return std::pair(read_all(root_ / "config/profile.yaml"), read_all(root_ / "certs/device.key"));
  };
  const auto before = material();
  ASSERT_EQ(place(), "ok");

  const fs::path resources = kBundle / "Contents" / "Resources";
  for (const auto& [placed, shipped] : {std::pair(slots() / "a/zorvik-agent", resources / "zorvik-agent"),
                                        std::pair(slots() / "zorvik-launcher", resources / "zorvik-launcher")}) {
    struct stat st {};
    ASSERT_EQ(::lstat(placed.c_str(), &st), 0) << placed;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << placed;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << placed;
    EXPECT_EQ(sha256File(placed), sha256File(shipped)) << placed;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(slots() / "b/zorvik-agent")));
  ASSERT_TRUE(fs::is_symlink(slots() / "current"));
  EXPECT_EQ(fs::read_symlink(slots() / "current"), "a");
  EXPECT_EQ(read_all(slots() / "current_slot"), "a\n");
  for (const auto& [path, mode] :
       {std::pair(slots() / "current_slot", 0600u), std::pair(root_ / ".layout_v2", 0600u),
        std::pair(slots() / "b", 0700u), std::pair(root_ / "scratch", 0700u), std::pair(root_ / "logs", 0700u)})
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(mode)) << path;
  EXPECT_EQ(read_all(root_ / ".layout_v2"), "");
  EXPECT_EQ(read_all(root_ / "data/state.db"), bundledSlotSeedBytes());

  const std::string digest = sha256File(slots() / "a/zorvik-agent");
  EXPECT_EQ(onLayout([&](const InstallLayout& layout) {
              const InstallState state = layout.readState();
              assertReadPolicy(read_all(root_ / "config/lumbra-read-policy.json"), "bind-1",
                               {(home_ / "Documents").string()}, std::nullopt);
              return state.agentDigest.value_or("none");
            }),
            digest);

  // The stand-ins, byte for byte the bundle's, beside the slots.
  std::set<std::string> shipped;
  for (const auto& entry : fs::directory_iterator(kStandIns)) {
    shipped.insert(entry.path().filename());
    const fs::path placed = slots() / "libexec/zorvik" / entry.path().filename();
    EXPECT_EQ(fs::status(placed).permissions(), fs::perms(0755)) << placed;
    EXPECT_EQ(sha256File(placed), sha256File(entry.path())) << placed;
  }
  EXPECT_THAT(shipped, ::testing::Contains("launchctl"));
  std::set<std::string> placed;
  for (const auto& entry : fs::directory_iterator(slots() / "libexec/zorvik")) placed.insert(entry.path().filename());
  EXPECT_EQ(placed, shipped);

  // The real agent's validation read the real profile and left it and the key.
  EXPECT_EQ(material(), before);

  // A second placement finds everything in place and changes nothing.
  const auto placedTree = snapshot(root_);
  ASSERT_EQ(place(), "ok");
  EXPECT_EQ(snapshot(root_), placedTree);
}

TEST_F(RuntimePlacement, AnAgentAlreadyInTheSlotIsLeftAsItIs) {
  // An older agent: the build's agent with bytes of its own appended.
  const fs::path agent = placeAgent();
  std::ofstream(agent, std::ios::app | std::ios::binary) << "an older build";
  const std::string older = sha256File(agent);
  ASSERT_NE(older, sha256File(kBundle / "Contents/Resources/zorvik-agent"));

  ASSERT_EQ(place(), "ok");
  EXPECT_EQ(sha256File(agent), older);
  EXPECT_EQ(fs::status(agent).permissions(), fs::perms(0755));
  EXPECT_EQ(onLayout([](const InstallLayout& layout) { return layout.readState().agentDigest.value_or("none"); }),
            older);
}

TEST_F(RuntimePlacement, EveryRefusalLeavesTheSlotsLinkAndFilesAsTheyWere) {
  ASSERT_EQ(place(), "ok");
  const fs::path current = slots() / "current";
  const fs::path agent = slots() / "a/zorvik-agent";
  const fs::path launcher = slots() / "zorvik-launcher";
  // Every case fails before the agent would run: a header for this machine
  // stands in for it. The launcher is kept aside for its repair.
  put(agent, elfHeader(true), fs::perms(0755));
  const std::string launcherBytes = read_all(launcher);
  const auto placed = snapshot(root_);
  const auto relink = [&](const std::string& target) {
    fs::remove_all(current);
    fs::create_symlink(target, current);
    chownTo(current, "zorvik-test");
  };
  const auto restoreLink = [&] { relink("a"); };
  // A bundle holding the agent and launcher but no receipt.
  const fs::path unsigned_ = base_ / "Unsigned.app";
  fs::create_directories(unsigned_ / "Contents/Helpers");
  fs::create_directories(unsigned_ / "Contents/Resources");
  for (const char* name : {"zorvik-agent", "zorvik-launcher"})
    fs::create_symlink(kBundle / "Contents/Resources" / name, unsigned_ / "Contents/Resources" / name);
  const fs::path tool = slots() / "libexec/zorvik/launchctl";
  const std::string toolBytes = read_all(tool);
  const fs::path stateFile = root_ / "config/state.json";
  const std::string stateBytes = read_all(stateFile);

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::function<void()> repair;
    std::string expected;
    std::optional<fs::path> bundle = std::nullopt;
  };
  const std::vector<Case> cases{
      {"current to ./a", [&] { relink("./a"); }, restoreLink, kNotRelative},
      {"current to a/", [&] { relink("a/"); }, restoreLink, kNotRelative},
      {"current to an absolute path", [&] { relink((slots() / "a").string()); }, restoreLink, kNotRelative},
      {"current to c", [&] { relink("c"); }, restoreLink, kNotRelative},
      {"current a regular file",
       [&] {
         fs::remove(current);
         put(current, "a\n");
       },
       restoreLink, kNotRelative},
      {"current a folder",
       [&] {
         fs::remove(current);
         fs::create_directory(current);
         fs::permissions(current, fs::perms(0700));
         chownTo(current, "zorvik-test");
       },
       restoreLink, kNotRelative},
      {"a slot marker without the link", [&] { fs::remove(current); }, restoreLink, kLoneMarker},
      {"an agent at 0775", [&] { fs::permissions(agent, fs::perms(0775)); },
       [&] { fs::permissions(agent, fs::perms(0755)); }, kNotExecutable},
      {"an agent at 0757", [&] { fs::permissions(agent, fs::perms(0757)); },
       [&] { fs::permissions(agent, fs::perms(0755)); }, kNotExecutable},
      {"an agent the owner may not run", [&] { fs::permissions(agent, fs::perms(0644)); },
       [&] { fs::permissions(agent, fs::perms(0755)); }, kNotExecutable},
      {"an agent of root", [&] { chownTo(agent, "root"); }, [&] { chownTo(agent, "zorvik-test"); }, kNotExecutable},
      {"a launcher at 0775", [&] { fs::permissions(launcher, fs::perms(0775)); },
       [&] { fs::permissions(launcher, fs::perms(0755)); }, kLauncherNotExecutable},
      {"an agent for another machine", [&] { put(agent, elfHeader(false), fs::perms(0755)); },
       [&] { put(agent, elfHeader(true), fs::perms(0755)); }, kArchMismatch},
      {"a launcher for another machine", [&] { put(launcher, elfHeader(false), fs::perms(0755)); },
       [&] { put(launcher, launcherBytes, fs::perms(0755)); }, kArchMismatch},
      {"a stand-in replaced by a link",
       [&] {
         fs::remove(tool);
         fs::create_symlink(kStandIns / "launchctl", tool);
         chownTo(tool, "zorvik-test");
       },
       [&] {
         fs::remove(tool);
         put(tool, toolBytes, fs::perms(0755));
       },
       refusal("UNSAFE_PATH", "A placed stand-in tool is not an owned file. It was not replaced.")},
      {"a bundle without a receipt", [] {}, [] {}, kNoPair, unsigned_},
      {"a state without a binding",
       [&] {
         auto state = nlohmann::json::parse(stateBytes);
         state.erase("bindingId");
         put(stateFile, state.dump());
       },
       [&] { put(stateFile, stateBytes); },
       refusal("PROFILE_TAMPERED", "The read policy has no binding. The agent was not started.")},
  };
  for (const auto& c : cases) {
    c.damage();
    const auto before = snapshot(root_);
    EXPECT_EQ(place(bundleEnvironment(c.bundle.value_or(kBundle))), c.expected) << c.name;
    EXPECT_TRUE(snapshot(root_) == before) << c.name << ": the install changed";
    c.repair();
    ASSERT_TRUE(snapshot(root_) == placed) << c.name << ": not repaired";
  }
}

TEST_F(RuntimePlacement, SlotAgentsAreOwnedExecutablesOrTheDocumentedBundleLink) {
  const fs::path slot = folder(slots() / "b");
  const fs::path agent = slot / "zorvik-agent";
  const fs::path inside = slot / "zorvik-agent.app/Contents/MacOS/zorvik-agent";
  const auto resolve = [&] { return asTestUser([&] { return resolveSlotBinary(agent.string()); }); };
  const auto program = [&](const fs::path& path, fs::perms mode) { put(path, "#!/bin/sh\n", mode); };

  for (const auto& [mode, expected] : std::vector<std::pair<unsigned, std::string>>{{0755, agent.string()},
                                                                                    {0700, agent.string()},
                                                                                    {0100, agent.string()},
                                                                                    {0775, kNotExecutable},
                                                                                    {0757, kNotExecutable},
                                                                                    {0655, kNotExecutable}}) {
    program(agent, fs::perms(mode));
    EXPECT_EQ(resolve(), expected) << std::oct << mode;
  }
  chownTo(agent, "root");
  fs::permissions(agent, fs::perms(0755));
  EXPECT_EQ(resolve(), kNotExecutable) << "owned by root";

  fs::remove(agent);
  folder(inside.parent_path());
  program(inside, fs::perms(0755));
  fs::create_symlink("zorvik-agent.app/Contents/MacOS/zorvik-agent", agent);
  chownTo(agent, "zorvik-test");
  EXPECT_EQ(resolve(), inside.string()) << "the bundle link";
  fs::permissions(inside, fs::perms(0775));
  EXPECT_EQ(resolve(), kNotExecutable) << "the bundle link to a group-writable agent";
  fs::remove(agent);
  fs::create_symlink("./zorvik-agent.app/Contents/MacOS/zorvik-agent", agent);
  chownTo(agent, "zorvik-test");
  EXPECT_EQ(resolve(),
            refusal("UNSAFE_PATH", "The slot agent is not the documented bundle link. The agent was not started."));
}

TEST_F(RuntimePlacement, TheAgentJobRunsTheLauncherWithTheProfileRootAndLog) {
  ASSERT_EQ(place(), "ok");
  const std::string outcome = onLayout([](const InstallLayout& layout) {
    const AgentLaunch launch = agentLaunchArguments(layout);
    nlohmann::json out{{"binary", launch.binary},
                       {"arguments", launch.arguments},
                       {"environment", launch.environment},
                       {"directory", launch.directory}};
    return out.dump();
  });
  const std::string launcher = (slots() / "zorvik-launcher").string();
  EXPECT_EQ(outcome, (nlohmann::json{{"binary", launcher},
                                     {"arguments", {launcher, "--client", (root_ / "config/profile.yaml").string()}},
                                     {"environment",
                                      {{"ZORVIK_LOG_FILE", (root_ / "logs/zorvik-agent.log").string()},
                                       {"ZORVIK_ROOT", root_.string()}}},
                                     {"directory", (root_ / "scratch").string()}})
                         .dump());

  // The job is not written for a layout whose link is not the documented one.
  fs::remove(slots() / "current");
  fs::create_symlink("b/", slots() / "current");
  chownTo(slots() / "current", "zorvik-test");
  EXPECT_EQ(onLayout([](const InstallLayout& layout) {
              agentLaunchArguments(layout);
              return std::string("ok");
            }),
            kNotRelative);
}

TEST_F(RuntimePlacement, ValidationRunsTheAgentInAThrowAwayRootAndRefusesWhatChangesTheMaterial) {
  // Each fake agent records its arguments, working folder and root, then
  // does what its case says.
  const fs::path out = base_ / "out";
  fs::create_directory(out);
  fs::permissions(out, fs::perms(0777));
  const std::string record =
      "d=" + out.string() + "\nprintf '%s\\n' \"$@\" > $d/args\npwd > $d/cwd\nprintf '%s' \"$ZORVIK_ROOT\" > $d/root\n";
  // One byte changed at the same length, in place.
  const auto editInPlace = [](const std::string& file) {
    return "printf X | dd of=" + file + " bs=1 seek=3 count=1 conv=notrunc 2>/dev/null\n";
  };
  struct Case {
    std::string name;
    fs::path agent;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"the built agent", zorvik::testing::bin_path("zorvik-agent"), "ok"},
      {"a fake that passes", fakeAgent("passes", record + "echo anything\nexit 0"), "ok"},
      {"a fake that fails", fakeAgent("fails", record + "exit 3"), kFailedValidation},
      {"a fake editing the profile", fakeAgent("profile", record + editInPlace("\"$3\"") + "exit 0"), kTampered},
      {"a fake editing the key",
       fakeAgent("key", record + editInPlace("\"$(dirname \"$3\")/../certs/device.key\"") + "exit 0"), kTampered},
      {"a sleeper past the limit", fakeAgent("sleeper", record + "exec sleep 25"), kFailedValidation},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(out)) fs::remove(entry.path());
    ASSERT_EQ(onLayout([&](const InstallLayout& layout) {
                InstallLayout::writeSecret(layout.root() / "config" / "profile.yaml", profile());
                InstallLayout::writeSecret(layout.root() / "certs" / "device.key", "device key\n");
                return std::string("ok");
              }),
              "ok");
    EXPECT_EQ(onLayout([&](const InstallLayout& layout) {
                validateIsolated(bundleEnvironment(), layout, c.agent.string());
                return std::string("ok");
              }),
              c.expected)
        << c.name;
    if (c.expected == "ok") {
      EXPECT_EQ(read_all(root_ / "config/profile.yaml"), profile()) << c.name;
      EXPECT_EQ(read_all(root_ / "certs/device.key"), "device key\n") << c.name;
    }
    if (!fs::exists(out / "cwd")) continue;  // the built agent records nothing
    const std::string scratch = read_all(out / "root");
    EXPECT_THAT(scratch, ::testing::StartsWith("/tmp/zorvik-lumbra-version.")) << c.name;
    EXPECT_EQ(read_all(out / "cwd"), scratch + "\n") << c.name;
    EXPECT_EQ(read_all(out / "args"), "--validate\n--client\n" + (root_ / "config/profile.yaml").string() + "\n")
        << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch))) << c.name << ": the scratch folder stayed";
  }
}

}  // namespace
}  // namespace zorvik::lumbra::testing
