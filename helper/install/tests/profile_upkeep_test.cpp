// Profile upkeep and the legacy agent boundary, run as the test user on an
// install root beside a GUI domain of the launchctl stand-in: the two
// in-place upgrades of a consented profile, the inventory reconciliation
// and its preconditions, and the guards around an older layout's single
// agent at bin/zorvik-agent.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

#include "install/launchd_jobs.hpp"
#include "install/profile_document.hpp"
#include "install/profile_upkeep.hpp"
#include "install/read_policy.hpp"
#include "job_domain_fixture.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

constexpr const char* kBinding = "bind-1";
constexpr std::int64_t kNow = 1'800'000'000;  // the substitute environment's clock
constexpr std::int64_t kDay = 86'400;
constexpr const char* kToken = "zlstAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

class ProfileUpkeep : public JobDomainFixture {
 protected:
  void SetUp() override {
    JobDomainFixture::SetUp();
    if (IsSkipped()) return;
    install();
    state([](InstallState&) {});
  }

  // Opens the layout as the test user with the stand-in's domain and runs `fn`.
  std::string run(const std::function<std::string(const LumbraEnvironment&, InstallLayout&)>& fn) const {
    return asTestUser([&] {
      const auto env = jobs();
      auto layout = InstallLayout::open(root_, env, false);
      return fn(env, *layout);
    });
  }

  // The enrolled state of kBinding, changed by `edit`, with the app-inventory
  // consent `collectApps`.
  void state(const std::function<void(InstallState&)>& edit, bool collectApps = false) const {
    ASSERT_EQ(run([&](const LumbraEnvironment&, InstallLayout& layout) {
                InstallState s;
                s.bindingId = kBinding;
                s.enrolled = true;
                s.approvedRoots = {(home_ / "Documents").string()};
                edit(s);
                layout.writeState(s);
                layout.writeAppInventoryConsent(kBinding, collectApps);
                return std::string("ok");
              }),
              "ok");
  }

  // The consented profile as written at enrolment.
  json consented(bool collectApps = false) const {
    return json::parse(profileDocument("Test Mac", "ssl://mqtt.example.test:8883", "device-1", "zorvik/device-1",
                                       (root_ / "certs").string(), collectApps));
  }
  // The same as an older helper wrote it: a lower payload limit, no QUIC key.
  json older(bool collectApps = false) const {
    json p = consented(collectApps);
    p["security"]["max_payload_bytes"] = 131072;
    p["connection"]["mqtt"].erase("prefer_quic");
    return p;
  }

  fs::path profilePath() const { return root_ / "config" / "profile.yaml"; }
  void putProfile(const json& p) const { put(profilePath(), profileText(p)); }
  void putProfile(const std::string& text) const { put(profilePath(), text); }
  std::string profile() const { return zorvik::testing::read_all(profilePath()); }

  std::string ensure() const {
    return run([](const LumbraEnvironment& env, InstallLayout& layout) {
      ensureRuntimeProfile(env, layout);
      return std::string("ok");
    });
  }

  void startJob() const {
    runShellAgentJob();
    ASSERT_EQ(probe(), "running");
  }
  void stopJob() const {
    ASSERT_EQ(run([](const LumbraEnvironment& env, InstallLayout&) {
                return haltAgent(env) == AgentHalt::stopped ? std::string("ok") : std::string("still running");
              }),
              "ok");
  }
  std::string probe() const {
    return run(
        [](const LumbraEnvironment& env, InstallLayout&) { return probeService(env, AgentLabel::agent()).state; });
  }

  fs::path base() const { return dir_.path(); }
  void putJournal(const std::string& name, const json& body) const { put(root_ / "config" / name, body.dump()); }
};

std::uint32_t testUid() {
  return ::getpwnam("zorvik-test")->pw_uid;
}

std::string appJournal() {
  return json{{"phase", "staged"},  {"sequence", 7},         {"sha256", std::string(64, 'a')},
              {"version", "1.2.0"}, {"live", "/Apps/Z.app"}, {"previous", "/Apps/Z.old.app"}}
      .dump();
}

// The consented path: both upgrades, each only where it applies and never
// while an operation is open.
TEST_F(ProfileUpkeep, UpgradesAConsentedProfileInPlace) {
  struct Case {
    const char* name;
    std::function<json(json)> edit;      // of the older profile
    std::function<void()> arrange;       // beside it
    std::optional<bool> direct;          // the two upgrades alone, with this consent; else ensureRuntimeProfile
    std::function<json(json)> expected;  // of the edited profile; unset: unchanged bytes
  };
  auto raise = [](json p) {
    p["security"]["max_payload_bytes"] = 524288;
    return p;
  };
  auto quic = [](json p) {
    p["connection"]["mqtt"]["prefer_quic"] = true;
    return p;
  };
  auto same = [](json p) { return p; };
  // Brought forward, an older profile is the one rendered today.
  ASSERT_EQ(quic(raise(older())), consented());
  const std::vector<Case> cases{
      {"older profile", same, [] {}, std::nullopt, [&](json p) { return quic(raise(p)); }},
      {"prefer_quic false is kept",
       [](json p) {
         p["connection"]["mqtt"]["prefer_quic"] = false;
         return p;
       },
       [] {}, std::nullopt, raise},
      {"a larger limit is kept",
       [](json p) {
         p["security"]["max_payload_bytes"] = 1048576;
         return p;
       },
       [] {}, std::nullopt, quic},
      {"a fractional limit above the floor is kept",
       [](json p) {
         p["security"]["max_payload_bytes"] = 524288.5;
         return p;
       },
       [] {}, std::nullopt, quic},
      {"a limit that is no number is raised",
       [](json p) {
         p["security"]["max_payload_bytes"] = "1048576";
         return p;
       },
       [] {}, std::nullopt, [&](json p) { return quic(raise(p)); }},
      {"no mqtt section: nothing added to it",
       [](json p) {
         p["connection"].erase("mqtt");
         return p;
       },
       [] {}, std::nullopt, raise},
      {"the app journal is open", same, [&] { put(root_ / "config" / "app-update-journal.json", appJournal()); },
       std::nullopt, nullptr},
      {"the enrolment journal is open", same,
       [&] {
         putJournal("enrollment-journal.json", {{"state", "posted"}});
       },
       std::nullopt, nullptr},
      {"a journal that cannot be read counts as absent", same,
       [&] { put(root_ / "config" / "app-update-journal.json", "not json"); }, std::nullopt,
       [&](json p) { return quic(raise(p)); }},
      {"no security member: none added by the upgrades",
       [](json p) {
         p.erase("security");
         return p;
       },
       [] {}, false, nullptr},
      {"the upgrades write only a consented profile",
       [](json p) {
         p["ai-access"] = true;
         return p;
       },
       [] {}, false, nullptr},
      {"the upgrades hold the profile against the current consent", same, [] {}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* journal : {"app-update-journal.json", "enrollment-journal.json"})
      fs::remove(root_ / "config" / journal);
    const json edited = c.edit(older());
    putProfile(edited);
    const std::string before = profile();
    c.arrange();
    EXPECT_EQ(c.direct ? run([&](const LumbraEnvironment&, InstallLayout& layout) {
                raisePayloadLimit(layout, profile(), *c.direct);
                preferQUIC(layout, *c.direct);
                return std::string("ok");
              })
                       : ensure(),
              "ok");
    if (!c.expected) {
      EXPECT_EQ(profile(), before);
      continue;
    }
    // Sorted, pretty-printed, every other member as it was.
    EXPECT_EQ(profile(), profileText(c.expected(edited)));
    struct stat st {};
    ASSERT_EQ(::lstat(profilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, testUid());
  }
}

// A profile whose inventory section lags behind the consent is reconciled
// only once the user stopped the agent and launchd shows the job stopped.
TEST_F(ProfileUpkeep, ReconcilesTheInventoryOnlyWithTheAgentStopped) {
  state([](InstallState&) {}, true);
  json lagging = consented(false);
  lagging["connection"]["mqtt"]["keep_alive"] = "45s";  // kept by a reconciliation, not by a new rendering
  putProfile(lagging);
  const std::string before = profile();
  const std::string stopRequired =
      "INVENTORY_STOP_REQUIRED|The configured profile does not match the local inventory choice. Stop the agent "
      "before reconciling it; nothing was restarted.|final|known";

  startJob();
  EXPECT_EQ(ensure(), stopRequired);  // intentionallyStopped, but the job runs
  EXPECT_EQ(profile(), before);
  stopJob();
  state([](InstallState& s) { s.intentionallyStopped = false; }, true);
  EXPECT_EQ(ensure(), stopRequired);  // the job is stopped, but not by the user
  EXPECT_EQ(profile(), before);

  state([](InstallState& s) { s.intentionallyStopped = true; }, true);
  EXPECT_EQ(ensure(), "ok");
  json expected = lagging;
  expected["inventory"] = InventoryProfile::document(true);
  EXPECT_EQ(profile(), profileText(expected));
}

TEST_F(ProfileUpkeep, ReconciliationWaitsForEveryOpenOperation) {
  const std::vector<std::pair<const char*, std::string>> journals{
      {"update-journal.json", json{{"phase", "swapped"},
                                   {"candidate", "/x"},
                                   {"wasRunning", false},
                                   {"sequence", 3},
                                   {"sha256", std::string(64, 'b')}}
                                  .dump()},
      {"app-update-journal.json", appJournal()},
      {"enrollment-journal.json", json{{"state", "posted"}}.dump()},
      {"reset-journal.json", json{{"state", "clearing"}}.dump()},
  };
  state([](InstallState&) {}, true);
  putProfile(consented(false));
  const std::string before = profile();
  for (const auto& [name, body] : journals) {
    SCOPED_TRACE(name);
    put(root_ / "config" / name, body);
    EXPECT_EQ(ensure(),
              "INVENTORY_UPDATE_PENDING|Resolve the original enrollment or update before reconciling inventory. "
              "Nothing was changed.|final|known");
    EXPECT_EQ(profile(), before);
    fs::remove(root_ / "config" / name);
  }
}

// Where replacing the inventory is not enough, the profile is rendered anew
// from its identity members, or refused when they are not this install's.
TEST_F(ProfileUpkeep, RendersAnewOrRefusesWhatCannotBeReconciled) {
  const std::string tampered =
      "PROFILE_TAMPERED|The agent profile is not the consented read-only profile. The agent was not started.|final|"
      "known";
  struct Case {
    const char* name;
    std::function<void(json&)> edit;  // of a profile with the wrong inventory
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"sensitive telemetry on", [](json& p) { p["security"]["expose_sensitive_telemetry"] = true; }, "rendered"},
      {"another service name", [](json& p) { p["service-runtime"]["service_name"] = "other"; }, "rendered"},
      {"cert_dir outside the root",
       [](json& p) {
         p["security"]["expose_sensitive_telemetry"] = true;
         p["connection"]["cert_dir"] = "/tmp/certs";
       },
       tampered},
      {"cert_dir climbing out of the root",
       [&](json& p) {
         p["ai-access"] = json::object();
         p["connection"]["cert_dir"] = (root_ / "certs" / ".." / ".." / "certs").string();
       },
       tampered},
      {"an empty device id",
       [](json& p) {
         p["ai-access"] = json::object();
         p["connection"]["device_id"] = "";
       },
       tampered},
      {"a device name that is no text",
       [](json& p) {
         p["ai-access"] = json::object();
         p["name"] = 7;
       },
       tampered},
      {"no connection",
       [](json& p) {
         p["ai-access"] = json::object();
         p.erase("connection");
       },
       tampered},
  };
  state([](InstallState&) {}, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json p = consented(false);
    c.edit(p);
    putProfile(p);
    const std::string before = profile();
    if (c.outcome == "rendered") {
      EXPECT_EQ(ensure(), "ok");
      EXPECT_EQ(profile(), profileText(consented(true)));
    } else {
      EXPECT_EQ(ensure(), c.outcome);
      EXPECT_EQ(profile(), before);
    }
  }

  // A profile that is no JSON object.
  putProfile(std::string("[1]\n"));
  EXPECT_EQ(ensure(), "MANIFEST_REJECTED|Release metadata was rejected. Nothing was changed.|final|known");
  EXPECT_EQ(profile(), "[1]\n");
}

// The legacy boundary: what boundaryLegacyAgent answers, whether the
// migration journal stays, and which agents legacyBlocksExecution keeps
// from running. The legacy agent itself is never touched.
TEST_F(ProfileUpkeep, KeepsTheLegacyAgentOutOfTheSlots) {
  const fs::path legacy = root_ / "bin" / "zorvik-agent";
  const fs::path slotA = root_ / "slots" / "a" / "zorvik-agent";
  const fs::path slotB = root_ / "slots" / "b" / "zorvik-agent";
  const fs::path journal = root_ / "config" / "slot-migration.json";
  const std::string legacyBytes = "#!/bin/sh\n# legacy agent\n";
  const auto unknown = [](const std::string& message) { return "MIGRATION_UNKNOWN|" + message + "|final|unknown"; };
  const std::string mismatch = unknown("Slot migration does not match the legacy agent. Nothing was copied.");
  const std::string notOwned = unknown("The legacy agent is not an owned file. It was not selected.");
  const std::string inSlot = unknown("The slot matches the legacy agent. It was not started.");
  const std::string reconnect =
      "RECONNECT_REQUIRED|Reconnect is required. The legacy agent was not installed.|final|known";

  const auto token = [&](std::int64_t expiresAt, const std::string& binding = kBinding) {
    put(root_ / "config" / "lumbra-status.json",
        json{{"bindingId", binding}, {"expiresAt", expiresAt}, {"schema", 1}, {"statusToken", kToken}}.dump());
  };
  const auto migration = [&](const std::string& digest) {
    putJournal("slot-migration.json", {{"sourceDigest", digest}});
  };
  const auto putLegacy = [&] { put(legacy, legacyBytes, fs::perms(0755)); };

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string outcome;
    bool journalAfter;
    bool blocksA;      // legacyBlocksExecution for slots/a
    bool blocksOther;  // ... for an agent elsewhere with other content
  };
  const std::vector<Case> cases{
      {"nothing present, no token either", [&] { fs::remove(root_ / "config" / "lumbra-status.json"); }, "ok", false,
       false, false},
      {"a legacy agent, slots differ", putLegacy, "ok", false, false, false},
      {"a legacy agent equal to slot a",
       [&] {
         putLegacy();
         put(slotA, legacyBytes, fs::perms(0755));
       },
       inSlot, false, true, false},
      {"a legacy agent equal to slot b",
       [&] {
         putLegacy();
         put(slotB, legacyBytes, fs::perms(0755));
       },
       inSlot, false, false, false},
      {"a legacy link",
       [&] {
         put(base() / "elsewhere", legacyBytes, fs::perms(0755));
         fs::create_symlink(base() / "elsewhere", legacy);
         chownTo(legacy, "zorvik-test");
       },
       notOwned, false, true, true},
      {"a legacy agent of another owner",
       [&] {
         putLegacy();
         chownTo(legacy, "root");
       },
       notOwned, false, true, true},
      {"a legacy folder",
       [&] {
         fs::create_directory(legacy);
         chownTo(legacy, "zorvik-test");
       },
       notOwned, false, true, true},
      {"a token expiring in 366 days",
       [&] {
         putLegacy();
         token(kNow + 366 * kDay);
       },
       reconnect, false, false, false},
      {"a token expiring in 365 days",
       [&] {
         putLegacy();
         token(kNow + 365 * kDay);
       },
       "ok", false, false, false},
      {"an expired token",
       [&] {
         putLegacy();
         token(kNow - 1);
       },
       reconnect, false, false, false},
      {"a token of another binding",
       [&] {
         putLegacy();
         token(kNow + kDay, "bind-2");
       },
       reconnect, false, false, false},
      {"no approved folders",
       [&] {
         putLegacy();
         state([](InstallState& s) { s.approvedRoots.clear(); });
         // with a read policy that matches, so only the missing folders stop it
         run([](const LumbraEnvironment&, InstallLayout& layout) {
           writeReadPolicy(layout, kBinding, {}, std::nullopt);
           return std::string("ok");
         });
       },
       reconnect, false, false, false},
      {"no read policy",
       [&] {
         putLegacy();
         fs::remove(root_ / "config" / "lumbra-read-policy.json");
       },
       reconnect, false, false, false},
      {"a read policy of other folders",
       [&] {
         putLegacy();
         state([&](InstallState& s) { s.approvedRoots = {(home_ / "Desktop").string()}; });
       },
       reconnect, false, false, false},
      {"a journal matching the legacy agent, slots differ",
       [&] {
         putLegacy();
         migration(sha256Hex(legacyBytes));
       },
       "ok", false, false, false},
      {"a journal alone", [&] { migration(sha256Hex(legacyBytes)); }, mismatch, true, false, false},
      {"a journal of another agent",
       [&] {
         putLegacy();
         migration(sha256Hex("another agent"));
       },
       mismatch, true, false, false},
      {"a journal matching, slot a the legacy agent",
       [&] {
         putLegacy();
         migration(sha256Hex(legacyBytes));
         put(slotA, legacyBytes, fs::perms(0755));
       },
       inSlot, true, true, false},
      {"the job running",
       [&] {
         putLegacy();
         migration(sha256Hex(legacyBytes));
         startJob();
       },
       unknown("The agent was not proven stopped. The legacy agent was not selected."), true, false, false},
  };

  const fs::path other = base() / "other-agent";
  put(other, "#!/bin/sh\n# another agent\n", fs::perms(0755));
  for (const char* slot : {"a", "b"}) {
    fs::create_directory(root_ / "slots" / slot);
    fs::permissions(root_ / "slots" / slot, fs::perms(0700));
    chownTo(root_ / "slots" / slot, "zorvik-test");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sound install: both slots with their own agent, a good token and read policy.
    for (const auto& p : {legacy, journal}) fs::remove_all(p);
    state([](InstallState&) {});
    put(slotA, "#!/bin/sh\n# agent a\n", fs::perms(0755));
    put(slotB, "#!/bin/sh\n# agent b\n", fs::perms(0755));
    token(kNow + 30 * kDay);
    ASSERT_EQ(run([&](const LumbraEnvironment&, InstallLayout& layout) {
                writeReadPolicy(layout, kBinding, {(home_ / "Documents").string()}, std::nullopt);
                return std::string("ok");
              }),
              "ok");
    c.arrange();
    const auto legacyBefore = snapshot(root_ / "bin");
    const auto slotsBefore = snapshot(root_ / "slots");

    EXPECT_EQ(run([](const LumbraEnvironment& env, InstallLayout& layout) {
                boundaryLegacyAgent(env, layout, layout.readState());
                return std::string("ok");
              }),
              c.outcome);
    EXPECT_EQ(fs::exists(fs::symlink_status(journal)), c.journalAfter);
    EXPECT_EQ(snapshot(root_ / "bin"), legacyBefore);
    EXPECT_EQ(snapshot(root_ / "slots"), slotsBefore);
    EXPECT_EQ(run([&](const LumbraEnvironment&, InstallLayout& layout) {
                return std::string(legacyBlocksExecution(layout, slotA.string()) ? "blocked" : "free") + " " +
                       (legacyBlocksExecution(layout, other.string()) ? "blocked" : "free");
              }),
              std::string(c.blocksA ? "blocked" : "free") + " " + (c.blocksOther ? "blocked" : "free"));
  }
}

}  // namespace
}  // namespace zorvik::lumbra::testing
