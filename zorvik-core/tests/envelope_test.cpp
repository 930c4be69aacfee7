#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "managed_config/envelope.hpp"

using namespace zorvik_core::managed_config;
using zorvik::Json;

namespace {

std::string sha256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// An enabled envelope over `profile` (and `secrets`), hashes computed over the exact text.
Json envelope(const std::string& profile, std::optional<std::string> secrets = std::nullopt) {
  Json e = {{"format_version", 1},    {"generation", 7},       {"policy_id", "pol"},
            {"policy_revision", 3},   {"assignment_id", "as"}, {"content_hash", sha256(profile)},
            {"profile_json", profile}};
  if (secrets) {
    e["secrets_json"] = *secrets;
    e["secrets_hash"] = sha256(*secrets);
  }
  return e;
}

std::string decode_error(const Json& e) {
  auto r = DesiredConfig::decode(e.dump());
  return r ? std::string("<accepted>") : r.error().render();
}

TEST(Envelope, DecodesAndResolvesSecretReferences) {
  std::string profile = R"({"name":"p","rtc":{"api_key":{"secret_ref":"rtc.key-1"}},)"
                        R"("x":[{"password":{"secret_ref":"pw"}}],"note":"a { brace"})";
  std::string secrets = R"({"pw":"hunter2","rtc.key-1":"k"})";
  auto e = envelope(profile, secrets);
  auto c = DesiredConfig::decode(e.dump());
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_FALSE(c->disabled);
  EXPECT_EQ(c->profile_json, profile);  // the envelope keeps its references
  auto resolved = c->validate();
  ASSERT_TRUE(resolved) << resolved.error().render();
  EXPECT_EQ((*resolved)["rtc"]["api_key"], "k");
  EXPECT_EQ((*resolved)["x"][0]["password"], "hunter2");

  auto p = ConfigProvenance::from(*c);
  EXPECT_EQ(p, (ConfigProvenance{7, "pol", 3, "as", sha256(profile)}));

  // Written form: compact, table order, disabled always, secrets only when present.
  auto plain = DesiredConfig::decode(envelope("{}").dump());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->to_json(), R"({"format_version":1,"generation":7,"policy_id":"pol","policy_revision":3,)"
                              R"("assignment_id":"as","content_hash":")" +
                                  sha256("{}") + R"(","profile_json":"{}","disabled":false})");
}

TEST(Envelope, RefusesEachBrokenRule) {
  const std::string ok = R"({"a":1})";
  auto with = [&](auto&& edit) {
    Json e = envelope(ok);
    edit(e);
    return e;
  };
  auto profile = [](const std::string& p) { return envelope(p); };
  struct Case {
    const char* what;
    Json envelope;
    std::string message;
  } cases[] = {
      {"format version", with([](Json& e) { e["format_version"] = 2; }), "unsupported configuration format_version"},
      {"generation", with([](Json& e) { e["generation"] = 0; }), "configuration generation must be positive"},
      {"upper-case hash", with([&](Json& e) {
         auto h = sha256(ok);
         for (auto& c : h) c = static_cast<char>(toupper(c));
         e["content_hash"] = h;
       }),
       "content_hash must be 64 lowercase hexadecimal characters"},
      {"short hash", with([&](Json& e) { e["content_hash"] = sha256(ok).substr(1); }),
       "content_hash must be 64 lowercase hexadecimal characters"},
      {"long hash", with([&](Json& e) { e["content_hash"] = sha256(ok) + "0"; }),
       "content_hash must be 64 lowercase hexadecimal characters"},
      {"re-indented", with([](Json& e) { e["profile_json"] = "{ \"a\": 1 }"; }),
       "content_hash does not match exact wire bytes"},
      {"no policy id", with([](Json& e) { e["policy_id"] = ""; }), "configuration policy_id is required"},
      {"no assignment", with([](Json& e) { e["assignment_id"] = ""; }), "configuration assignment_id is required"},
      {"revision 0", with([](Json& e) { e["policy_revision"] = 0; }), "configuration policy_revision must be positive"},
      {"not an object", profile("[1]"), "managed profile_json must be an object"},
      {"bad json", profile("{\"a\":"), "decode managed profile_json: unexpected end of input at line 1 column 6"},
      {"NUL in profile", profile(std::string("{\"a\":1}\0{\"no-such-module\":1}", 28)),
       "decode managed profile_json: trailing data at line 1 column 8"},
      {"junk after profile", profile("{\"a\":1} x"), "decode managed profile_json: trailing data at line 1 column 9"},
      {"connection", profile(R"({"connection":{}})"), "managed profile cannot contain connection"},
      {"_env name", profile(R"({"s":{"token_env":"X"}})"),
       "managed profile cannot contain application environment references"},
      {"bare _env", profile(R"({"_env":1})"), "managed profile cannot contain application environment references"},
      {"template", profile(R"({"s":["x{{HOME}}"]})"), "managed profile cannot contain environment templates"},
      {"plain password", profile(R"({"a":{"b":[{"password":"x"}]}})"), "managed credential fields must use secret_ref"},
      {"plain signing key", profile(R"({"security":{"signed_control":{"key":"x"}}})"),
       "managed credential fields must use secret_ref"},
      {"ref beside others", profile(R"({"auth_token":{"secret_ref":"a","x":1}})"),
       "managed credential fields must use secret_ref"},
      {"non-string ref", envelope(R"({"s":{"secret_ref":5}})", "{}"), "secret_ref must be a string"},
      {"long alias", envelope(R"({"s":{"secret_ref":")" + std::string(129, 'a') + R"("}})", "{}"),
       "secret_ref must be one bounded ASCII alias segment"},
      {"slash alias", envelope(R"({"s":{"secret_ref":"a/b"}})", "{}"),
       "secret_ref must be one bounded ASCII alias segment"},
      {"space alias", envelope(R"({"s":{"secret_ref":"a b"}})", "{}"),
       "secret_ref must be one bounded ASCII alias segment"},
      {"ref without snapshot", profile(R"({"s":{"secret_ref":"a"}})"),
       "managed secrets snapshot and hash must both be present"},
      {"hash without snapshot", with([](Json& e) { e["secrets_hash"] = std::string(64, 'a'); }),
       "managed secrets snapshot and hash must both be present"},
      {"snapshot without hash", with([](Json& e) { e["secrets_json"] = "{}"; }),
       "managed secrets snapshot and hash must both be present"},
      {"snapshot hash", with([](Json& e) { e["secrets_json"] = "{}", e["secrets_hash"] = std::string(64, 'a'); }),
       "secrets_hash does not match exact wire bytes"},
      {"extra snapshot member", envelope(R"({"s":{"secret_ref":"a"}})", R"({"a":"1","b":"2"})"),
       "managed secrets snapshot does not exactly match profile references"},
      {"missing snapshot member", envelope(R"({"s":{"secret_ref":"a"},"t":{"secret_ref":"c"}})", R"({"a":"1"})"),
       "managed secrets snapshot does not exactly match profile references"},
      {"snapshot not strings", envelope(R"({"s":{"secret_ref":"a"}})", R"({"a":1})"),
       "decode managed secrets snapshot: invalid type: an integer, expected a string for `a`"},
      {"unknown member", with([](Json& e) { e["extra"] = 1; }), ""},
      {"missing member", with([](Json& e) { e.erase("policy_id"); }),
       "decode desired configuration: missing field `policy_id` in struct DesiredConfig"},
      {"wrong type", with([](Json& e) { e["generation"] = "7"; }),
       "decode desired configuration: invalid type: a string, expected an unsigned integer for `generation`"},
  };
  for (const auto& c : cases) {
    auto got = decode_error(c.envelope);
    if (c.message.empty())
      EXPECT_TRUE(got.starts_with("decode desired configuration: unknown field `extra`")) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.message) << c.what;
  }
  // A repeated member is refused by the reader.
  std::string twice = envelope(ok).dump();
  twice.insert(1, R"("generation":1,)");
  auto r = DesiredConfig::decode(twice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decode desired configuration");
}

TEST(Envelope, AliasOfExactly128CharactersIsAccepted) {
  std::string alias(128, 'x');
  auto c = DesiredConfig::decode(
      envelope(R"({"s":{"secret_ref":")" + alias + R"("}})", R"({")" + alias + R"(":"v"})").dump());
  ASSERT_TRUE(c) << c.error().render();
}

TEST(Envelope, DisabledEnvelopeRules) {
  auto disabled = [](const std::string& profile, const std::string& policy, std::uint64_t revision) {
    return Json{{"format_version", 1},         {"generation", 2},     {"policy_id", policy},
                {"policy_revision", revision}, {"assignment_id", ""}, {"content_hash", sha256(profile)},
                {"profile_json", profile},     {"disabled", true}};
  };
  EXPECT_EQ(decode_error(disabled("{}", "", 0)), "<accepted>");
  EXPECT_EQ(decode_error(disabled("{ }", "", 0)), "disabled configuration profile_json must be an empty object");
  EXPECT_EQ(decode_error(disabled("{}", "p", 0)), "disabled configuration identity must be empty");
  EXPECT_EQ(decode_error(disabled("{}", "", 1)), "disabled configuration policy_revision must be zero");
}

TEST(Envelope, SizeCapAppliesToInputAndWrittenForm) {
  // Pad the profile's text so the whole payload lands exactly on the cap.
  auto sized = [](std::size_t total) {
    Json e = envelope("{}");
    std::string base = e.dump();
    std::string pad(total - base.size(), ' ');
    std::string profile = "{}" + pad;
    e = envelope(profile);
    return e.dump();
  };
  std::string exact = sized(kMaxEnvelopeBytes);
  ASSERT_EQ(exact.size(), kMaxEnvelopeBytes);
  // Trailing blanks are valid JSON for the profile; the written form adds "disabled" and overflows.
  auto r = DesiredConfig::decode(exact);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "configuration envelope exceeds 1 MiB");

  Json e = envelope("{}");
  e["disabled"] = false;
  std::string base = e.dump();
  e["profile_json"] = "{}" + std::string(kMaxEnvelopeBytes - base.size(), ' ');
  e["content_hash"] = sha256(e["profile_json"].get<std::string>());
  std::string with_disabled = e.dump();
  ASSERT_EQ(with_disabled.size(), kMaxEnvelopeBytes);
  EXPECT_TRUE(DesiredConfig::decode(with_disabled));
  with_disabled.insert(with_disabled.size() - 1, " ");
  r = DesiredConfig::decode(with_disabled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "configuration envelope exceeds 1 MiB");
}

TEST(Envelope, DeepNestingIsRefusedNotACrash) {
  std::string deep = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto got = decode_error(envelope(deep));
  EXPECT_EQ(got, "decode managed profile_json: recursion limit exceeded");
}

TEST(Envelope, SameIdentityComparesDigestsNotTexts) {
  auto a = DesiredConfig::decode(envelope("{}").dump());
  ASSERT_TRUE(a);
  DesiredConfig b = *a;
  b.profile_json = "other";
  b.format_version = 9;
  EXPECT_TRUE(a->same_identity(b));
  b.secrets_hash = std::string(64, 'a');
  EXPECT_FALSE(a->same_identity(b));
  b = *a;
  b.disabled = true;
  EXPECT_FALSE(a->same_identity(b));
}

TEST(Envelope, Redaction) {
  EXPECT_EQ(redact_error("first line\r\nsecond"), "first line");
  EXPECT_EQ(redact_error(std::string(600, 'x')), std::string(512, 'x'));
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "é";
  EXPECT_EQ(redact_error(accents).size(), 512u * 2);
  EXPECT_EQ(redact_error("   \t "), "");
  EXPECT_EQ(redact_error(""), "");

  auto c = DesiredConfig::decode(
      envelope(R"({"a":{"secret_ref":"a"},"b":{"secret_ref":"b"}})", R"({"a":"s3cret","b":""})").dump());
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_EQ(c->redact_error("  login s3cret failed (s3cret)\nstack"), "login [redacted] failed ([redacted])");
  DesiredConfig unparsable = *c;
  unparsable.secrets_json = "not json";
  EXPECT_EQ(unparsable.redact_error("s3cret\nx"), "s3cret");
}

}  // namespace
