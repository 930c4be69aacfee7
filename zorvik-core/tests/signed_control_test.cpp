#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "security/control_message.hpp"
#include "security/nonce_store.hpp"
#include "security/security_policy.hpp"
#include "testing/env.hpp"

using namespace zorvik_core::security;
using namespace std::chrono_literals;
using zorvik::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnauthorized = "unauthorized control request";

SecurityPolicy signed_policy(const std::string& key, std::optional<std::chrono::nanoseconds> max_age = std::nullopt) {
  SecurityPolicy p;
  p.signed_control.key = key;
  p.signed_control.max_age = max_age;
  p.normalize();
  return p;
}

zorvik::SystemTime at(std::string_view rfc3339) {
  return *zorvik::parse_rfc3339(rfc3339);
}

// A payload signed with `key` by our own signer; the vector test below pins the signer itself.
std::string signed_payload(const std::string& key, const std::string& timestamp, const std::string& nonce,
                           const std::string& action = "restart") {
  ControlMessage m;
  m.action = action;
  m.timestamp = timestamp;
  m.nonce = nonce;
  auto sig = compute_control_signature(key, m);
  EXPECT_TRUE(sig);
  Json j = {{"action", action},
            {"timestamp", timestamp},
            {"nonce", nonce},
            {"signature", zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(sig->data()), 32))}};
  return j.dump();
}

std::string refusal(const SecurityPolicy& p, std::string_view payload, zorvik::SystemTime now) {
  auto r = parse_control_message(p, payload, now);
  return r ? "<accepted>" : r.error().render();
}

// Signed independently of this code:
//   printf '%s' '<canonical>' | openssl dgst -sha256 -hmac vector-key
// over the canonical bytes
//   {"action":"restart","data":{"a":[1e21,100,0.5,"x/é\n",-7,1.5e-7],"m":{"b":null,"k":true},"z":1.0},
//    "timestamp":"2025-01-02T03:04:05+01:00","nonce":" n-1 "}
// The wire form below writes the same values differently: other member order,
// other number spellings, escapes, a repeated key inside data, an empty value.
const std::string kVectorPayload =
    R"({"signature":"57777cd96ce2019012b9809a22fd5e8f4237e792cb73ef3f3d814a4e821ff8fa","nonce":" n-1 ",)"
    R"("timestamp":"2025-01-02T03:04:05+01:00","value":"",)"
    R"("data":{"z":1E0,"m":{"k":false,"b":null,"k":true},)"
    R"("a":[1000000000000000000000.0,100,5e-1,"x\/\u00e9\n",-7,0.00000015]},"action":"restart"})";

TEST(SignedControl, IndependentVectorAcceptedOnceThenReplayRefusedEverywhere) {
  auto policy = signed_policy("vector-key");
  auto now = at("2025-01-02T02:06:00Z");  // the timestamp is 02:04:05Z
  auto m = parse_control_message(policy, kVectorPayload, now);
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_EQ(m->action, "restart");
  EXPECT_EQ((*m->data)["m"]["k"], true);
  EXPECT_EQ(canonical_control_bytes(*m),
            R"({"action":"restart","data":{"a":[1e21,100,0.5,"x/é\n",-7,1.5e-7],"m":{"b":null,"k":true},"z":1.0},)"
            R"("timestamp":"2025-01-02T03:04:05+01:00","nonce":" n-1 "})");

  EXPECT_EQ(refusal(policy, kVectorPayload, now), kUnauthorized);
  // Another module's copy, and a policy built apart with the same key, share the nonce record.
  EXPECT_EQ(refusal(policy.clone(), kVectorPayload, now), kUnauthorized);
  EXPECT_EQ(refusal(signed_policy("vector-key"), kVectorPayload, now), kUnauthorized);
}

TEST(SignedControl, UpperCaseSignatureAccepted) {
  auto policy = signed_policy("vector-key-2");
  // printf '%s' '{"action":"reboot","timestamp":"2025-01-02T03:04:05Z","nonce":"abc"}' |
  //   openssl dgst -sha256 -hmac vector-key-2, written in upper case.
  std::string payload = R"(["reboot","",null,"2025-01-02T03:04:05Z","abc",)"
                        R"("4F511EA05DECE5658AE4702D5370F40139A48A714596F25EBB3D277AB96BBCB1"])";
  auto m = parse_control_message(policy, payload, at("2025-01-02T03:04:05Z"));
  ASSERT_TRUE(m) << m.error().render();
  EXPECT_EQ(m->text(), "reboot");
}

TEST(SignedControl, WindowIsInclusive) {
  const std::string key = "window-key";
  auto policy = signed_policy(key, 0s);  // zero means the default window of 300 s
  auto ts = at("2025-03-01T12:00:00Z");
  EXPECT_EQ(refusal(policy, signed_payload(key, "2025-03-01T12:00:00Z", "w1"), ts + 300s), "<accepted>");
  EXPECT_EQ(refusal(policy, signed_payload(key, "2025-03-01T12:00:00Z", "w2"), ts + 301s), kUnauthorized);
  EXPECT_EQ(refusal(policy, signed_payload(key, "2025-03-01T12:00:00Z", "w3"), ts - 300s), "<accepted>");
  EXPECT_EQ(refusal(policy, signed_payload(key, "2025-03-01T12:00:00Z", "w4"), ts - 301s), kUnauthorized);
  // An offset in the timestamp is honoured.
  EXPECT_EQ(refusal(policy, signed_payload(key, "2025-03-01T13:05:00+01:00", "w5"), ts + 300s), "<accepted>");
}

TEST(SignedControl, EveryRefusalReadsTheSameAndRemembersNothing) {
  const std::string key = "refusal-key";
  auto policy = signed_policy(key);
  auto now = at("2025-03-01T12:00:00Z");
  std::string good = signed_payload(key, "2025-03-01T12:00:00Z", "n");
  auto edit = [&](auto&& f) {
    auto j = Json::parse(good);
    f(j);
    return j.dump();
  };
  std::string sig = Json::parse(good)["signature"];
  std::vector<std::pair<const char*, std::string>> cases = {
      {"unsigned", edit([](Json& j) { j.erase("signature"); })},
      {"no nonce", edit([](Json& j) { j["nonce"] = "  "; })},
      {"no timestamp", edit([](Json& j) { j.erase("timestamp"); })},
      {"bad timestamp", edit([](Json& j) { j["timestamp"] = "yesterday"; })},
      {"odd length", edit([&](Json& j) { j["signature"] = sig.substr(0, 63); })},
      {"62 digits", edit([&](Json& j) { j["signature"] = sig.substr(0, 62); })},
      {"not hex", edit([&](Json& j) { j["signature"] = "zz" + sig.substr(2); })},
      {"tampered", edit([](Json& j) { j["action"] = "stop"; })},
      {"added value", edit([](Json& j) { j["value"] = " "; })},
      {"wrong key", signed_payload("other-key", "2025-03-01T12:00:00Z", "n")},
      {"too old", signed_payload(key, "2025-03-01T11:54:59Z", "n")},
  };
  for (const auto& [what, payload] : cases) EXPECT_EQ(refusal(policy, payload, now), kUnauthorized) << what;
  // None of the refusals took the nonce: the good message still passes, once.
  EXPECT_EQ(refusal(policy, good, now), "<accepted>");
  EXPECT_EQ(refusal(policy, good, now), kUnauthorized);
  // Nonces that differ only in surrounding blanks are one nonce.
  EXPECT_EQ(refusal(policy, signed_payload(key, "2025-03-01T12:00:00Z", " n\t"), now), kUnauthorized);
}

TEST(SignedControl, ConcurrentDeliveriesAcceptedOnce) {
  const std::string key = "concurrent-key";
  auto policy = signed_policy(key);
  auto now = at("2025-03-01T12:00:00Z");
  std::string payload = signed_payload(key, "2025-03-01T12:00:00Z", "once");
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    auto copy = policy.clone();
    threads.emplace_back([&, copy] {
      if (parse_control_message(copy, payload, now)) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

TEST(SignedControl, ExpiredNoncesLeaveTheRecord) {
  const std::string key = "expiry-key";
  auto policy = signed_policy(key, 60s);
  auto t0 = at("2025-03-01T12:00:00Z");
  ASSERT_EQ(refusal(policy, signed_payload(key, "2025-03-01T12:00:00Z", "a"), t0), "<accepted>");
  ASSERT_EQ(refusal(policy, signed_payload(key, "2025-03-01T12:02:00Z", "b"), t0 + 120s), "<accepted>");
  EXPECT_EQ(policy.validator->nonces->size(), 1u);
  // The aged message is refused by the window, not by a stale nonce.
  EXPECT_EQ(refusal(policy, signed_payload(key, "2025-03-01T12:00:00Z", "a"), t0 + 120s), kUnauthorized);
}

TEST(ControlMessage, SizeLimitAppliesWithAndWithoutSigning) {
  SecurityPolicy off;
  off.max_payload_bytes = 40;
  off.normalize();
  auto on = off.clone();
  on.signed_control.key = "size-key";
  on.normalize();
  std::string exact = R"({"action":")" + std::string(40 - 13, 'a') + R"("})";
  ASSERT_EQ(exact.size(), 40u);
  EXPECT_TRUE(parse_control_message(off, exact));
  EXPECT_EQ(refusal(on, exact, zorvik::now()), kUnauthorized);  // decoded, then refused as unsigned
  for (const auto* p : {&off, &on})
    EXPECT_EQ(refusal(*p, exact + " ", zorvik::now()), "payload exceeds security limit");
}

TEST(ControlMessage, DecodingFormsAndText) {
  SecurityPolicy off;
  off.normalize();
  auto empty = parse_control_message(off, "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text(), "");
  EXPECT_FALSE(empty->data);

  struct Case {
    std::string payload, text;
  } cases[] = {
      {R"({"action":"reboot"})", "reboot"},
      {R"({"action":" a ","value":" v "})", "v"},
      {R"({"action":"a","data":"x"})", "\"x\""},
      {R"({"action":"a","data":{"b":1.0,"a":[2]}})", R"({"a":[2],"b":1.0})"},
      {R"({"action":"a","data":null})", "a"},
      {R"({"action":"a","unknown":[1,{"x":1}]})", "a"},
      {R"(["act","val"])", "val"},
      {R"(["act","",{"k":1}])", R"({"k":1})"},
  };
  for (const auto& c : cases) {
    auto m = parse_control_message(off, c.payload);
    ASSERT_TRUE(m) << c.payload << ": " << m.error().render();
    EXPECT_EQ(m->text(), c.text) << c.payload;
  }
  for (const char* bad : {R"({"action":"a","action":"b"})", R"({"action":1})", R"([1])",
                          R"(["a","b",null,"t","n","s","x"])", R"("text")", "{", ""})
    EXPECT_FALSE(parse_control_message(off, bad)) << bad;
  // What follows a NUL byte would go unread.
  auto nul = parse_control_message(off, std::string(R"({"action":"a"})") + '\0' + R"({"action":"b"})");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "trailing data at line 1 column 15");
  std::string deep = R"({"data":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_FALSE(parse_control_message(off, deep));
}

struct Window {
  std::int64_t start = 0;
  std::string tz;
};
void from_json(const Json& j, Window& w) {
  j.at("start").get_to(w.start);
  j.at("tz").get_to(w.tz);
}

TEST(ControlMessage, DecodeData) {
  SecurityPolicy off;
  off.normalize();
  auto m = parse_control_message(off, R"({"data":{"start":5,"tz":"UTC"}})");
  ASSERT_TRUE(m);
  auto w = m->decode_data<Window>();
  ASSERT_TRUE(w) << w.error().render();
  EXPECT_EQ(w->start, 5);
  EXPECT_FALSE(m->decode_data<std::vector<int>>());
  auto none = parse_control_message(off, R"({"action":"x"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->decode_data<Window>().error().render(), "control message has no data");
}

TEST(SecurityPolicy, NormalizeAndValidate) {
  SecurityPolicy defaults;
  defaults.normalize();
  EXPECT_EQ(defaults.max_payload_bytes, 131072u);
  EXPECT_EQ(defaults.max_storage_bytes, 131072u);
  EXPECT_EQ(defaults.max_storage_item_bytes, 16384u);
  EXPECT_EQ(defaults.max_storage_bucket_items, 256u);
  EXPECT_EQ(defaults.signed_control.max_age, std::chrono::nanoseconds(300s));
  EXPECT_FALSE(defaults.validator);
  EXPECT_TRUE(defaults.validate());

  // A key switches signed control on even with enabled false.
  auto keyed = signed_policy("k");
  EXPECT_TRUE(keyed.signed_control.enabled);
  ASSERT_TRUE(keyed.validator);
  EXPECT_EQ(keyed.validator->max_age, std::chrono::nanoseconds(300s));
  auto copy = keyed.clone();
  ASSERT_TRUE(copy.validator);
  EXPECT_EQ(copy.validator->key, "k");

  SecurityPolicy no_key;
  no_key.signed_control.enabled = true;
  no_key.normalize();
  EXPECT_EQ(no_key.validate().error().render(), "security.signed_control requires signing key or key_env");

  zorvik::testing::ScopedEnv env;
  env.set("ZV_TEST_BLANK_KEY", "   ").set("ZV_TEST_PADDED_KEY", "  secret  ").unset("ZV_TEST_UNSET_KEY");
  for (const char* name : {"ZV_TEST_BLANK_KEY", "ZV_TEST_UNSET_KEY"}) {
    SecurityPolicy p;
    p.signed_control.key_env = name;
    p.normalize();
    EXPECT_TRUE(p.signed_control.enabled);
    EXPECT_FALSE(p.validator);
    EXPECT_EQ(p.validate().error().render(),
              std::string("security.signed_control.key_env \"") + name + "\" is not set");
  }
  SecurityPolicy padded;
  padded.signed_control.key_env = "ZV_TEST_PADDED_KEY";
  padded.normalize();
  EXPECT_EQ(padded.signed_control.key, "secret");
  EXPECT_TRUE(padded.validate());
  // A key written in the profile is used as written.
  EXPECT_EQ(signed_policy(" spaced ").validator->key, " spaced ");
}

TEST(SecurityPolicy, DecodeSection) {
  auto p = decode_security_policy(YAML::Load(R"(
max_payload_bytes: 2048
max_storage_bucket_items: 0
expose_sensitive_telemetry: true
future_setting: {x: 1}
rpc:
  allowed_commands: [ls, "uptime"]
signed_control:
  enabled: false
  key: "abc"
  max_age: 1h 30m
)"));
  ASSERT_TRUE(p) << p.error().render();
  EXPECT_EQ(p->max_payload_bytes, 2048u);
  EXPECT_TRUE(p->expose_sensitive_telemetry);
  EXPECT_EQ(p->rpc.allowed_commands, (std::vector<std::string>{"ls", "uptime"}));
  EXPECT_EQ(p->signed_control.key, "abc");
  EXPECT_EQ(p->signed_control.max_age, std::chrono::nanoseconds(90min));

  auto zero = decode_security_policy(YAML::Load("signed_control: {max_age: 0, key: k}"));
  ASSERT_TRUE(zero) << zero.error().render();
  zero->normalize();
  EXPECT_EQ(zero->validator->max_age, std::chrono::nanoseconds(300s));
  EXPECT_TRUE(decode_security_policy(YAML::Node()));
  EXPECT_TRUE(decode_security_policy(YAML::Load("signed_control: {max_age: 2wks}")));

  struct Case {
    const char* yaml;
    const char* message;
  } bad[] = {
      {"max_payload_bytes: -1", "field max_payload_bytes: invalid value: \"-1\", expected an unsigned integer"},
      {"max_payload_bytes: \"5\"", "field max_payload_bytes: invalid value: \"5\", expected an unsigned integer"},
      {"signed_control: {key: 12345}", "field signed_control.key: invalid type: number `12345`, expected a string"},
      {"signed_control: {enabled: maybe}",
       "field signed_control.enabled: invalid value: \"maybe\", expected a boolean"},
      {"signed_control: {max_age: 5 parsecs}", "field signed_control.max_age: unknown time unit \"parsecs\""},
      {"rpc: {allowed_commands: [ls, [x]]}",
       "field rpc.allowed_commands[1]: invalid type: sequence, expected a string"},
      {"max_payload_bytes: 1\nmax_payload_bytes: 2", "field max_payload_bytes: duplicate field `max_payload_bytes`"},
      {"[1, 2]", "invalid type: sequence, expected a mapping"},
  };
  for (const auto& c : bad) {
    auto r = decode_security_policy(YAML::Load(c.yaml));
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().render(), c.message) << c.yaml;
  }
}

// --- The record of used nonces kept on disk --------------------------------

// A policy as the runtime builds it, its nonces kept in `dir`; each one built
// after every earlier one was dropped reads the record as a new process does.
SecurityPolicy kept_policy(const std::string& key, const fs::path& dir,
                           std::optional<std::chrono::nanoseconds> max_age = std::nullopt) {
  SecurityPolicy p;
  p.signed_control.key = key;
  p.signed_control.max_age = max_age;
  p.nonce_dir = dir;
  p.normalize();
  return p;
}

std::string signed_at(const std::string& key, zorvik::SystemTime t, const std::string& nonce,
                      const std::string& action = "stop") {
  return signed_payload(key, zorvik::rfc3339(t), nonce, action);
}

// The one record file in `dir`.
fs::path record_file(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".nonces") return e.path();
  ADD_FAILURE() << "no record in " << dir;
  return dir / "missing.nonces";
}

std::size_t lines_in(const fs::path& file) {
  auto text = zorvik::read_file(file);
  return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SignedControlRecord, NonceAcceptedByAnEarlierProcessIsRefusedWithinTheWindow) {
  zorvik::testing::TempDir tmp;
  const auto dir = tmp / "control-nonces";
  const std::string key = "kept-key";
  std::string stop;
  zorvik::SystemTime t0;
  {
    auto first = kept_policy(key, dir);
    t0 = zorvik::now();
    stop = signed_at(key, t0, "n-1");
    ASSERT_EQ(refusal(first, stop, t0), "<accepted>");
    EXPECT_EQ(refusal(first.clone(), stop, t0), kUnauthorized);
  }
  {
    auto second = kept_policy(key, dir);
    EXPECT_EQ(refusal(second, stop, t0 + 1s), kUnauthorized);
    EXPECT_EQ(refusal(second.clone(), stop, t0 + 1s), kUnauthorized);
    // Nothing else was lost: a message signed before this start is accepted.
    EXPECT_EQ(refusal(second, signed_at(key, t0, "n-2"), t0 + 1s), "<accepted>");
  }
  // Another key keeps its own record.
  auto other = kept_policy("other-key", dir);
  EXPECT_EQ(refusal(other, signed_at("other-key", zorvik::now(), "n-1"), zorvik::now()), "<accepted>");
  auto third = kept_policy(key, dir);
  EXPECT_EQ(refusal(third, signed_at(key, t0, "n-2"), t0 + 2s), kUnauthorized);
}

// A lost record (deleted, unreadable, or not ours) is replaced; messages
// signed before the new record began are refused, now and after the next
// start, and messages signed later are accepted once.
TEST(SignedControlRecord, LostRecordRefusesMessagesSignedBeforeTheStart) {
  const std::string key = "lost-key";
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> damage;
    bool set_aside;
  };
  std::vector<Case> cases = {
      {"deleted", [](const fs::path& f) { fs::remove(f); }, false},
      {"garbage",
       [](const fs::path& f) { ASSERT_TRUE(zorvik::write_file_atomic(f, std::string("\0\xff junk\n", 8), 0600)); },
       true},
      {"empty", [](const fs::path& f) { ASSERT_TRUE(zorvik::write_file_atomic(f, "", 0600)); }, true},
      {"bad entry",
       [](const fs::path& f) {
         auto text = zorvik::read_file(f).value();
         ASSERT_TRUE(zorvik::write_file_atomic(f, text + "12 not-a-digest\n", 0600));
       },
       true},
      {"a link",
       [](const fs::path& f) {
         auto copy = f.parent_path().parent_path() / "elsewhere";
         fs::copy_file(f, copy);
         fs::remove(f);
         fs::create_symlink(copy, f);
       },
       true},
      {"a folder",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       true},
  };
  if (auto user = zorvik::testing::unprivileged_user())
    cases.push_back({"another user's",
                     [uid = ::getpwnam(user->c_str())->pw_uid](const fs::path& f) {
                       ASSERT_EQ(::chown(f.c_str(), uid, static_cast<gid_t>(-1)), 0);
                     },
                     true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zorvik::testing::TempDir tmp;
    const auto dir = tmp / "control-nonces";
    std::string seen;
    zorvik::SystemTime t0;
    {
      auto before = kept_policy(key, dir);
      t0 = zorvik::now();
      seen = signed_at(key, t0, "seen");
      ASSERT_EQ(refusal(before, seen, t0), "<accepted>");
    }
    const auto file = record_file(dir);
    c.damage(file);
    {
      auto after = kept_policy(key, dir);
      const auto started = zorvik::now();
      EXPECT_EQ(refusal(after, seen, started), kUnauthorized);
      EXPECT_EQ(refusal(after, signed_at(key, t0, "never-seen"), started), kUnauthorized);
      EXPECT_EQ(refusal(after, signed_at(key, started, "fresh"), started), "<accepted>");
      EXPECT_EQ(refusal(after, signed_at(key, started, "fresh"), started), kUnauthorized);
      EXPECT_EQ(fs::exists(fs::path(file.string() + ".corrupt")) || fs::is_symlink(file.string() + ".corrupt"),
                c.set_aside);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    }
    // The new record remembers since when it is complete.
    auto next = kept_policy(key, dir);
    const auto later = zorvik::now();
    EXPECT_EQ(refusal(next, signed_at(key, t0, "never-seen-2"), later), kUnauthorized);
    EXPECT_EQ(refusal(next, signed_at(key, later, "fresh"), later), kUnauthorized);
    EXPECT_EQ(refusal(next, signed_at(key, later, "fresh-2"), later), "<accepted>");
  }
}

// An append cut short by a crash is the tail of an intact record: the line is
// dropped and nothing else is lost.
TEST(SignedControlRecord, CutShortAppendKeepsTheRecord) {
  zorvik::testing::TempDir tmp;
  const auto dir = tmp / "control-nonces";
  const std::string key = "torn-key";
  std::string seen;
  zorvik::SystemTime t0;
  {
    auto p = kept_policy(key, dir);
    t0 = zorvik::now();
    seen = signed_at(key, t0, "seen");
    ASSERT_EQ(refusal(p, seen, t0), "<accepted>");
  }
  const auto file = record_file(dir);
  std::ofstream(file, std::ios::app) << "1767225600000000000 0123abc";
  auto p = kept_policy(key, dir);
  EXPECT_EQ(refusal(p, seen, t0), kUnauthorized);
  EXPECT_EQ(refusal(p, signed_at(key, t0, "unseen"), t0), "<accepted>");
  EXPECT_FALSE(fs::exists(file.string() + ".corrupt"));
  EXPECT_EQ(lines_in(file), 3u);  // the header and two nonces, the torn line gone
}

TEST(SignedControlRecord, ExpiredEntriesArePrunedSoTheRecordStaysBounded) {
  zorvik::testing::TempDir tmp;
  const auto dir = tmp / "control-nonces";
  const std::string key = "bounded-key";
  auto p = kept_policy(key, dir, 60s);
  const auto start = zorvik::now();
  const auto file = record_file(dir);
  std::size_t largest = 0;
  // One message a second for 400 s, with a window of 60 s.
  for (int i = 0; i < 400; ++i) {
    auto t = start + std::chrono::seconds(i);
    ASSERT_EQ(refusal(p, signed_at(key, t, "n-" + std::to_string(i)), t), "<accepted>") << i;
    largest = std::max(largest, lines_in(file));
  }
  EXPECT_LE(largest, 1 + 2 * 61 + 64 + 1);
  // The newest nonces are still there, on disk.
  auto last = start + 399s;
  EXPECT_EQ(refusal(p, signed_at(key, last, "n-399"), last), kUnauthorized);

  // A record opened after the window has passed keeps nothing of it.
  auto store = NonceStore::open(file, last + 61s, 60s);
  ASSERT_TRUE(store) << store.error().render();
  EXPECT_EQ(store->found(), NonceStore::Found::intact);
  EXPECT_TRUE(store->take_loaded().empty());
  EXPECT_EQ(lines_in(file), 1u);
}

TEST(SignedControlRecord, OwnerOnlyWhateverTheUmaskAndNeverThroughALink) {
  zorvik::testing::TempDir tmp;
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  };
  std::optional<Umask> umask_zero{std::in_place};
  const auto dir = tmp / "data" / "control-nonces";
  {
    auto p = kept_policy("mode-key", dir);
    auto now = zorvik::now();
    EXPECT_EQ(refusal(p, signed_at("mode-key", now, "m-1"), now), "<accepted>");
  }
  const auto file = record_file(dir);
  EXPECT_EQ(mode_of(tmp / "data"), 0755u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Widened by someone else: narrowed again at the next start.
  fs::permissions(dir, fs::perms::all);
  fs::permissions(file, fs::perms::all);
  { auto p = kept_policy("mode-key", dir); }
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  umask_zero.reset();

  // A folder that is a link is not used, and signed control refuses
  // everything rather than run without a record; the link's target is untouched.
  const auto target = tmp / "target";
  fs::create_directory(target);
  fs::create_directory_symlink(target, tmp / "linked");
  auto p = kept_policy("mode-key", tmp / "linked");
  auto now = zorvik::now();
  EXPECT_EQ(refusal(p, signed_at("mode-key", now, "m-2"), now), kUnauthorized);
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
