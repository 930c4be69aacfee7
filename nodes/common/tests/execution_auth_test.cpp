// The envelope check against statements signed at test time with the build's
// key pair, and the strictness of its primitives (RFC 8032 vectors, small
// order points, padded envelope members).

#include "execution_auth/execution_auth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "execution_signing.hpp"

namespace {

using execution_auth::Request;
using zorvik::Json;

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(JsonEqual, NumbersByKindObjectsByName) {
  const auto eq = [](const char* a, const char* b) {
    return execution_auth::json_equal(*zorvik::parse_json_strict(a), *zorvik::parse_json_strict(b));
  };
  EXPECT_TRUE(eq(R"({"a":5,"b":[1,"x",null]})", R"({"b":[1,"x",null],"a":5})"));
  EXPECT_FALSE(eq(R"({"a":5})", R"({"a":5.0})"));
  EXPECT_FALSE(eq("-0", "0.0"));
  EXPECT_TRUE(eq("-3", "-3"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":1})"));
  EXPECT_FALSE(eq("true", "1"));
}

TEST(Ed25519Strict, Rfc8032VectorsAndSmallOrderPoints) {
  // RFC 8032 section 7.1, tests 1 and 2.
  const std::string key1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  const std::string key2 = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig2 = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
      "b00d291612bb0c00");
  EXPECT_TRUE(execution_auth::verify_ed25519_strict(key1, "", sig1));
  EXPECT_TRUE(execution_auth::verify_ed25519_strict(key2, "\x72", sig2));
  EXPECT_FALSE(execution_auth::verify_ed25519_strict(key1, "x", sig1));
  EXPECT_FALSE(execution_auth::verify_ed25519_strict(key2, "", sig1));

  // S + L: the same signature with a scalar that is not reduced.
  std::string big = sig1;
  unsigned carry = 0;
  const std::string order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(big[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    big[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_FALSE(execution_auth::verify_ed25519_strict(key1, "", big));

  // The identity as key and as R with S = 0 satisfies the equation for any
  // message; the small-order rule refuses it.
  const std::string identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(execution_auth::verify_ed25519_strict(identity, "anything", identity + std::string(32, '\0')));
  // A small-order R under a real key, sign bit set.
  std::string r = unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85");
  EXPECT_FALSE(execution_auth::verify_ed25519_strict(key1, "", r + sig1.substr(32)));

  // Key decoding: a real key passes; y ≥ p, and a y with no x, do not.
  EXPECT_TRUE(execution_auth::decode_verification_key(zorvik::base64url_encode(key1)));
  EXPECT_TRUE(execution_auth::decode_verification_key(" " + zorvik::base64url_encode(key1) + "\n"));
  EXPECT_FALSE(execution_auth::decode_verification_key(
      zorvik::base64url_encode(unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))));
  EXPECT_FALSE(execution_auth::decode_verification_key(
      zorvik::base64url_encode(unhex("0200000000000000000000000000000000000000000000000000000000000000"))));
  EXPECT_FALSE(execution_auth::decode_verification_key(zorvik::base64url_encode(key1.substr(1))));
  EXPECT_FALSE(execution_auth::decode_verification_key(""));
}

// One request to check, signed with the build's test key unless a case
// changes it.
struct Fixture {
  std::uint64_t now = 1'800'000'000;
  std::string id = "0b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b";
  Json arguments = {{"lines", 5}, {"name", "x"}};
  Json host = {{"request_id", id}};
  Json envelope;

  std::expected<execution_auth::Authorization, execution_auth::Refusal> check(const Json& statement,
                                                                              bool purpose_is_mismatch = true) {
    envelope = nodes_testing::signed_envelope(statement);
    return run(purpose_is_mismatch);
  }
  std::expected<execution_auth::Authorization, execution_auth::Refusal> run(bool purpose_is_mismatch = true) {
    Request r;
    r.envelope = envelope.is_null() ? nullptr : &envelope;
    r.host_context = host.is_null() ? nullptr : &host;
    r.op = "exec";
    r.arguments = &arguments;
    r.binding_id = "binding-1";
    r.domain = "lumbra-shell";
    r.now = now;
    r.key_text = nodes_testing::execution_key_text();
    r.purpose_is_mismatch = purpose_is_mismatch;
    return execution_auth::verify(r);
  }
  Json statement() const { return nodes_testing::statement("lumbra-shell", "exec", arguments, id, "binding-1", now); }
};

constexpr const char* kMismatch = "Execution authorization expired or does not match this request/device.";

TEST(Ed25519Seed, SignsAsRfc8032AndRefusesOtherSeedLengths) {
  // RFC 8032 section 7.1, test 1: the seed, its public key and the signature
  // of the empty message.
  const std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(execution_auth::seed_public_key(seed),
            unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  EXPECT_EQ(execution_auth::seed_sign(seed, ""),
            unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd2"
                  "5bf5f0595bbe24655141438e7a100b"));
  EXPECT_FALSE(execution_auth::seed_public_key(seed.substr(1)));
  EXPECT_FALSE(execution_auth::seed_sign(seed + "x", "m"));
}

TEST(ExecutionAuthorization, StatementMatchAndWindow) {
  Fixture f;
  auto ok = f.check(f.statement());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->request_id, f.id);
  EXPECT_EQ(ok->expires_at, f.now + 60);
  EXPECT_EQ(ok->client_session, std::string(64, 'a'));
  EXPECT_EQ(ok->payload_text, f.envelope["payload"].get<std::string>());

  struct Case {
    const char* what;
    void (*edit)(Json& s, std::uint64_t now);
    bool passes;
  } cases[] = {
      {"issued 5 s ahead",
       [](Json& s, std::uint64_t now) {
         s["issued_at"] = now + 5;
         s["expires_at"] = now + 30;
       },
       true},
      {"issued 6 s ahead",
       [](Json& s, std::uint64_t now) {
         s["issued_at"] = now + 6;
         s["expires_at"] = now + 30;
       },
       false},
      {"lives 61 s",
       [](Json& s, std::uint64_t now) {
         s["issued_at"] = now - 1;
         s["expires_at"] = now + 60;
       },
       false},
      {"expires now",
       [](Json& s, std::uint64_t now) {
         s["issued_at"] = now - 10;
         s["expires_at"] = now;
       },
       false},
      {"expires in 1 s",
       [](Json& s, std::uint64_t now) {
         s["issued_at"] = now - 10;
         s["expires_at"] = now + 1;
       },
       true},
      {"expires_at as text", [](Json& s, std::uint64_t) { s["expires_at"] = "9999999999"; }, false},
      {"schema 1.0", [](Json& s, std::uint64_t) { s["schema"] = 1.0; }, false},
      {"other domain", [](Json& s, std::uint64_t) { s["domain"] = "lumbra-agents"; }, false},
      {"other binding", [](Json& s, std::uint64_t) { s["binding_id"] = "binding-2"; }, false},
      {"other op", [](Json& s, std::uint64_t) { s["op"] = "job_start"; }, false},
      {"5.0 for 5",
       [](Json& s, std::uint64_t) {
         s["arguments"] = Json{{"name", "x"}, {"lines", 5.0}};
       },
       false},
      {"members reordered", [](Json& s, std::uint64_t) { s["arguments"] = Json::parse(R"({"name":"x","lines":5})"); },
       true},
      {"purpose null", [](Json& s, std::uint64_t) { s["purpose"] = nullptr; }, false},
      {"extra member", [](Json& s, std::uint64_t) { s["note"] = "ignored"; }, true},
  };
  for (const auto& c : cases) {
    Fixture g;
    Json s = g.statement();
    c.edit(s, g.now);
    auto r = g.check(s);
    EXPECT_EQ(r.has_value(), c.passes) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message, kMismatch) << c.what;
    }
  }

  // Host context: absent, or its id in another case.
  Fixture h;
  h.host = nullptr;
  EXPECT_EQ(h.check(h.statement()).error().message, kMismatch);
  Fixture u;
  u.id = "0B7A5F9E-3C1D-4E2F-8A6B-9C0D1E2F3A4B";
  u.host = {{"request_id", u.id}};
  EXPECT_TRUE(u.check(u.statement()));
  u.host = {{"request_id", "0b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b"}};
  EXPECT_EQ(u.check(u.statement()).error().message, kMismatch);

  // `purpose` left to the caller.
  Fixture p;
  Json s = p.statement();
  s["purpose"] = "login";
  auto r = p.check(s, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_purpose);
}

TEST(ExecutionAuthorization, EnvelopeRefusalsInOrder) {
  Fixture f;
  const std::string text = f.statement().dump();
  const std::string good_sig = nodes_testing::sign_ed25519(text);
  const std::string payload = zorvik::base64url_encode(text);
  const std::string sig = zorvik::base64url_encode(good_sig);
  struct Case {
    const char* what;
    Json envelope;
    const char* message;
  } cases[] = {
      {"no envelope", nullptr, "Fresh signed Lumbra execution authorization required."},
      {"envelope as text", "x", "Fresh signed Lumbra execution authorization required."},
      {"payload over 32768 bytes",
       {{"payload", std::string(32769, 'A')}, {"signature", sig}},
       "Fresh signed Lumbra execution authorization required."},
      {"padded payload", {{"payload", payload + "="}, {"signature", sig}}, "Invalid execution authorization."},
      {"padded signature", {{"payload", payload}, {"signature", sig + "=="}}, "Invalid execution signature."},
      {"missing signature", {{"payload", payload}}, "Invalid execution signature."},
      {"63-byte signature",
       {{"payload", payload}, {"signature", zorvik::base64url_encode(good_sig.substr(1))}},
       "Invalid execution signature."},
      {"flipped bit",
       {{"payload", zorvik::base64url_encode(text + " ")}, {"signature", sig}},
       "Execution signature rejected."},
  };
  for (const auto& c : cases) {
    f.envelope = c.envelope;
    auto r = f.run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, 4);
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }

  // A payload of exactly 32768 bytes gets past the size check.
  f.envelope = {{"payload", std::string(32768, 'A')}, {"signature", sig}};
  EXPECT_EQ(f.run().error().message, "Execution signature rejected.");

  // Signed but not JSON; signed JSON with a bad request id.
  Fixture g;
  g.envelope = nodes_testing::envelope_for("not json", nodes_testing::sign_ed25519("not json"));
  EXPECT_EQ(g.run().error().message, "Invalid execution authorization.");
  Json s = g.statement();
  s["request_id"] = "0b7a5f9e3c1d4e2f8a6b9c0d1e2f3a4b1234";
  EXPECT_EQ(g.check(s).error().message, "Invalid execution request ID.");
}

}  // namespace
