// The local RTC permit: the three files read afresh at every check, the
// rules across them, the device token's claims, and the class of every
// refusal; the files are written as the screen host writes them and the
// checks run as the unprivileged test user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "rtc/lumbra/permit.hpp"
#include "rtc_tree.hpp"

using namespace zorvik_agent::rtc::lumbra;
using namespace rtc_testing;
using zorvik::Json;

namespace {

// What a check gave: "ok", or the class name and the message.
std::string outcome(const zorvik::Result<Permit>& r) {
  if (r) return "ok";
  return std::string(rejection_name(rejection_class(r.error()))) + ": " + r.error().message();
}

struct Cue {
  std::string room = kRoom;
  std::string url = kBroker;
  std::string token = token_with_claims(zorvik::base64url_encode(device_claims().dump()));
};

}  // namespace

TEST(RtcPermit, MutationsOfTheFilesAndTheCueFallIntoTheirClasses) {
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  const auto at = now();
  struct Case {
    const char* name;
    std::function<void(RtcTree&, Cue&)> change;  // before the files are written
    std::function<void(RtcTree&)> after;         // on the written files
    const char* expected;                        // class name, or "ok"
  };
  auto claims = [](const std::function<void(Json&)>& edit) {
    return [edit](RtcTree&, Cue& cue) {
      Json c = device_claims();
      edit(c);
      cue.token = token_with_claims(zorvik::base64url_encode(c.dump()));
    };
  };
  auto session = [](const char* member, Json value) {
    return [member, value](RtcTree& t, Cue&) { t.session[member] = value; };
  };
  auto none = [](RtcTree&) {};
  auto keep = [](RtcTree&, Cue&) {};
  const std::string long_controller = "user-" + std::string(156, 'x');
  const Case cases[] = {
      {"as written", keep, none, "ok"},
      {"read approval withdrawn still binds", [](RtcTree& t, Cue&) { t.read_policy["readApproved"] = false; }, none,
       "ok"},
      {"lease of exactly 900 s", session("expires_at", at + 900), none, "ok"},
      {"display source with nothing after it",
       [](RtcTree& t, Cue&) {
         t.session["source_id"] = "display:";
         t.local["source_id"] = "display:";
       },
       none, "ok"},
      {"controller that is only the prefix", session("controller_identity", "user-"), none, "ok"},
      {"upper-case, braced and URN UUIDs",
       [](RtcTree& t, Cue& cue) {
         t.session["room_id"] = "6F1C2A4E-93B7-4C1D-8A2E-5B9D0C7E1F34";
         cue.room = "6F1C2A4E-93B7-4C1D-8A2E-5B9D0C7E1F34";
         Json c = device_claims();
         c["video"]["room"] = cue.room;
         cue.token = token_with_claims(zorvik::base64url_encode(c.dump()));
         t.session["session_id"] = "{0b8e5d2a-1c3f-4e6a-9d7b-2a4c6e8f0a1b}";
         t.session["device_id"] = "urn:uuid:a3d5f7b9-2c4e-4a6b-8d0f-1e3a5c7b9d2f";
         c["sub"] = "device-urn:uuid:a3d5f7b9-2c4e-4a6b-8d0f-1e3a5c7b9d2f";
         cue.token = token_with_claims(zorvik::base64url_encode(c.dump()));
         t.session["generation"] = "5e7a9c1b3d5f4b7a9c1e3f5a7b9c1d3e";
         t.local["generation"] = "5e7a9c1b3d5f4b7a9c1e3f5a7b9c1d3e";
       },
       none, "ok"},
      {"config folder is a link", keep,
       [](RtcTree& t) {
         std::filesystem::rename(t.root() / "config", t.root() / "config-real");
         std::filesystem::create_directory_symlink(t.root() / "config-real", t.root() / "config");
       },
       "root_safety"},
      {"install root 0755", keep, [](RtcTree& t) { t.own(t.root(), 0755); }, "root_safety"},
      {"read policy missing", keep, [](RtcTree& t) { std::filesystem::remove(t.config("lumbra-read-policy.json")); },
       "read_policy_unavailable_or_unsafe"},
      {"local approval 0640", keep, [](RtcTree& t) { t.own(t.config("lumbra-rtc-local.json"), 0640); },
       "local_policy_unavailable_or_unsafe"},
      {"session file with two links", keep,
       [](RtcTree& t) {
         std::filesystem::create_hard_link(t.config("lumbra-rtc-session.json"), t.root() / "second-link");
       },
       "session_policy_unavailable_or_unsafe"},
      {"session file 0644", keep, [](RtcTree& t) { t.own(t.config("lumbra-rtc-session.json"), 0644); },
       "session_policy_unavailable_or_unsafe"},
      {"session file of 16,385 bytes", keep,
       [](RtcTree& t) {
         std::string text = t.session.dump();
         t.write(t.config("lumbra-rtc-session.json"), text + std::string(16385 - text.size(), ' '));
       },
       "session_policy_unavailable_or_unsafe"},
      {"session file owned by root", keep,
       [](RtcTree& t) { ASSERT_EQ(::lchown(t.config("lumbra-rtc-session.json").c_str(), 0, 0), 0); },
       "session_policy_unavailable_or_unsafe"},
      {"session file reached through a link", keep,
       [](RtcTree& t) {
         std::filesystem::rename(t.config("lumbra-rtc-session.json"), t.root() / "session.json");
         std::filesystem::create_symlink(t.root() / "session.json", t.config("lumbra-rtc-session.json"));
       },
       "session_policy_unavailable_or_unsafe"},
      {"session member repeated", keep,
       [](RtcTree& t) {
         std::string text = t.session.dump();
         t.write(t.config("lumbra-rtc-session.json"), text.substr(0, text.size() - 1) + ",\"control\":true}");
       },
       "session_policy_unavailable_or_unsafe"},
      {"session with an extra member", session("extra", 1), none, "session_policy_schema"},
      {"session without control", [](RtcTree& t, Cue&) { t.session.erase("control"); }, none, "session_policy_schema"},
      {"session schema 1.0", session("schema", 1.0), none, "session_policy_schema"},
      {"read policy schema 1.0", [](RtcTree& t, Cue&) { t.read_policy["schema"] = 1.0; }, none,
       "read_binding_mismatch"},
      {"read approval as text", [](RtcTree& t, Cue&) { t.read_policy["readApproved"] = "yes"; }, none,
       "read_binding_mismatch"},
      {"local approval disabled", [](RtcTree& t, Cue&) { t.local["enabled"] = false; }, none,
       "local_source_disabled_or_changed"},
      {"local approval of another generation", [](RtcTree& t, Cue&) { t.local["generation"] = kSession; }, none,
       "local_source_disabled_or_changed"},
      {"lease past 900 s", session("expires_at", at + 960), none, "session_lease_or_identity_invalid"},
      {"lease ended", session("expires_at", at - 1), none, "session_lease_or_identity_invalid"},
      {"session id not a UUID", session("session_id", "session-1"), none, "session_lease_or_identity_invalid"},
      {"screen source",
       [](RtcTree& t, Cue&) {
         t.session["source_id"] = "screen:1";
         t.local["source_id"] = "screen:1";
       },
       none, "source_invalid"},
      {"window source with control",
       [](RtcTree& t, Cue&) {
         t.session["source_id"] = "window:7";
         t.local["source_id"] = "window:7";
       },
       none, "control_not_approved"},
      {"control without local approval", [](RtcTree& t, Cue&) { t.local["control_allowed"] = "true"; }, none,
       "control_not_approved"},
      {"controller without the hyphen", session("controller_identity", "useralice"), none, "controller_invalid"},
      {"controller of another prefix", session("controller_identity", "admin-alice"), none, "controller_invalid"},
      {"controller of 161 bytes", session("controller_identity", long_controller), none, "controller_invalid"},
      {"cue for another room", [](RtcTree&, Cue& cue) { cue.room = kSession; }, none, "room_not_authorized"},
      {"plain WebSocket broker",
       [](RtcTree& t, Cue& cue) {
         t.session["broker_url"] = "ws://rtc.example.test";
         cue.url = "ws://rtc.example.test";
       },
       none, "broker_or_room_mismatch"},
      {"cue for another broker", [](RtcTree&, Cue& cue) { cue.url = "wss://other.example.test"; }, none,
       "broker_or_room_mismatch"},
      {"token without a dot", [](RtcTree&, Cue& cue) { cue.token = "eyJhbGciOiJIUzI1NiJ9"; }, none,
       "device_jwt_missing"},
      {"padding in the claims",
       [](RtcTree&, Cue& cue) {
         cue.token = token_with_claims(zorvik::base64url_encode(device_claims().dump()) + "=");
       },
       none, "device_jwt_encoding"},
      {"standard alphabet in the claims", [](RtcTree&, Cue& cue) { cue.token = token_with_claims("e30+"); }, none,
       "device_jwt_encoding"},
      {"claims that are not JSON",
       [](RtcTree&, Cue& cue) { cue.token = token_with_claims(zorvik::base64url_encode("not json")); }, none,
       "device_jwt_json"},
      {"exp as a fraction", claims([](Json& c) { c["exp"] = 4102444800.5; }), none,
       "device_jwt_room_identity_role_or_expiry"},
      {"exp in the past", claims([&](Json& c) { c["exp"] = at - 10; }), none,
       "device_jwt_room_identity_role_or_expiry"},
      {"token for another device", claims([](Json& c) { c["sub"] = std::string("device-") + kSession; }), none,
       "device_jwt_room_identity_role_or_expiry"},
      {"token of a controller", claims([](Json& c) { c["attributes"]["vantrel.role"] = "controller"; }), none,
       "device_jwt_room_identity_role_or_expiry"},
  };
  for (const auto& c : cases) {
    RtcTree tree;
    Cue cue;
    c.change(tree, cue);
    tree.write_all();
    c.after(tree);
    const std::string got = as_test_user([&] {
      zorvik_agent::rtc::join::payload::RtcJoinRoomPayload payload{
          .room_id = cue.room, .token = cue.token, .url = cue.url, .metadata = {}};
      return outcome(authorize_join(payload));
    });
    EXPECT_TRUE(got == c.expected || got.starts_with(std::string(c.expected) + ": ")) << c.name << ": " << got;
  }
}

TEST(RtcPermit, TheLeaseWindowEndsAt900Seconds) {
  RtcTree tree;
  const Permit base = tree.expected_permit();
  const std::uint64_t at = 1'900'000'000;
  for (const auto& [expires, passes] :
       {std::pair{at, false}, std::pair{at + 1, true}, std::pair{at + 900, true}, std::pair{at + 901, false}}) {
    Permit p = base;
    p.expires_at = expires;
    auto checked = validate(tree.read_policy, tree.local, p, at);
    EXPECT_EQ(checked.has_value(), passes) << expires - at;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "RTC session expired/invalid");
    }
  }
}

TEST(RtcPermit, RootIsRefusedAndEveryCheckRereadsTheFiles) {
  RtcTree tree;
  tree.write_all();
  if (::geteuid() == 0) {
    auto p = permit();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "administrator RTC refused");
    EXPECT_EQ(rejection_class(p.error()), JoinRejection::root_safety);
  }
  if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the test user";
  const Permit expected = tree.expected_permit();
  EXPECT_EQ(as_test_user([&] {
              auto p = for_room(kRoom);
              if (!p) return outcome(p);
              return std::string(*p == expected ? "same" : "differs") + " " + outcome(for_room(kSession)) +
                     (still_valid(expected) ? " valid" : " invalid");
            }),
            "same room_not_authorized: RTC room not authorized valid");
  // One member changed on disk: the permit held is no longer the one the
  // files give.
  tree.session["controller_identity"] = "user-bob";
  tree.write(tree.config("lumbra-rtc-session.json"), tree.session.dump());
  EXPECT_EQ(as_test_user([&] { return std::string(still_valid(expected) ? "valid" : "invalid"); }), "invalid");
}

TEST(RtcPermit, DiagnosticRoomIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"6F1C2A4E-93B7-4C1D-8A2E-5B9D0C7E1F34", "6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34"},
      {"6f1c2a4e93b74c1d8a2e5b9d0c7e1f34", "6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34"},
      {"{6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34}", "6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34"},
      {"URN:UUID:6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34", "6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34"},
      {"", "invalid"},
      {"room-1", "invalid"},
      {"6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f3", "invalid"},
      {"6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f3g", "invalid"},
      {"6f1c2a4e_93b7-4c1d-8a2e-5b9d0c7e1f34", "invalid"},
      {"{6f1c2a4e93b74c1d8a2e5b9d0c7e1f34}", "invalid"},
      {"{6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34", "invalid"},
      {" 6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34", "invalid"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(diagnostic_room_id(text), want) << text;
}
