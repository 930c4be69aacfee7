// The enrolment record metadata.json, the OTA trust records and the leaf summary.
#include <gtest/gtest.h>

#include "enrollment/device_name.hpp"
#include "enrollment/metadata.hpp"
#include "identity_test_support.hpp"
#include "keystore/certificate.hpp"

namespace {

using namespace zorvik_core::enrollment;
using zorvik::testing::TempDir;
using zorvik_core::keystore::parse_leaf_summary;

TEST(Metadata, EmptyObjectReadsEmptyAndWritesTheSevenTextKeys) {
  auto m = metadata_from_json("{}");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Metadata{});
  EXPECT_EQ(
      metadata_to_json(*m),
      R"({"device_id":"","device_name":"","platform_device_id":"","mqtt_broker_url":"","cert_id":"","serial":"","not_after":""})");
}

TEST(Metadata, FullRecordRoundTripsInTableOrder) {
  const std::string text =
      R"({"device_id":"d","device_name":"n","platform_device_id":"p","mqtt_broker_url":"mqtts://b:8883","cert_id":"c",)"
      R"("serial":"s","org_id":"o","not_after":"2030-01-01T00:00:00Z",)"
      R"("ota_trust_set":{"keys":[{"key_id":"k1","fingerprint":"f","algorithm":"ed25519","pem":"P","role":"release",)"
      R"("status":"retired","continuity_sig":"cs","expires_at":"e"}],"trust_version":3,)"
      R"("policy":{"version":2,"required_roles":["platform","release"],"loosen_role":"r","loosen_key_id":"lk",)"
      R"("loosen_signature":"ls"},"set_signature":"sig","signer_fingerprint":"sf","signer_chain":["c1","c2"]},)"
      R"("trust_anchors":[{"z":1,"a":2}],"trust_bundle":{"b":[true,null],"a":{}}})";
  auto m = metadata_from_json(text);
  ASSERT_TRUE(m.has_value()) << m.error().render();
  EXPECT_EQ(m->org_id, "o");
  ASSERT_TRUE(m->ota_trust_set.has_value());
  EXPECT_EQ(m->ota_trust_set->keys.at(0).role, "release");
  EXPECT_EQ(metadata_to_json(*m), text);
  // Unknown keys are ignored; null verbatim members read as absent.
  auto extra = metadata_from_json(R"({"future":{"x":1},"trust_anchors":null,"ota_trust_set":null})").value();
  EXPECT_EQ(extra, Metadata{});
}

TEST(Metadata, DecodingErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"device_id":"a","device_id":"b"})", "duplicate key"},
      {R"({"device_id":null})", "device_id: invalid type: null, expected a string"},
      {R"({"ota_trust_set":{"trust_version":1,"signer_chain":null}})",
       "ota_trust_set.signer_chain: invalid type: null, expected a sequence"},
      {R"({"ota_trust_set":{"keys":[]}})", "ota_trust_set: missing field `trust_version`"},
      {R"({"ota_trust_set":{"trust_version":1,"keys":[{"key_id":"k","fingerprint":"f","algorithm":"a"}]}})",
       "ota_trust_set.keys[0]: missing field `pem`"},
      {R"({"ota_trust_set":{"trust_version":"1"}})",
       "ota_trust_set.trust_version: invalid type: a string, expected i32"},
      {R"({"ota_trust_set":{"trust_version":4294967296}})", "out of range for i32"},
      {R"([])", "invalid type"},
  };
  for (const auto& c : cases) {
    auto m = metadata_from_json(c.json);
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_NE(m.error().render().find(c.error), std::string::npos) << m.error().render();
  }
}

TEST(Metadata, ErrorsNeverQuoteInputValues) {
  for (std::string json : {R"({"trust_bundle":{"secret":"hunter2-token"},"device_id":hunter2-token})",
                           R"({"org_id":"hunter2-token","device_id":["hunter2-token"]})",
                           R"({"serial":"hunter2-token", "serial":"hunter2-token"})"}) {
    auto m = metadata_from_json(json);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().render().find("hunter2"), std::string::npos) << m.error().render();
  }
}

TEST(OtaTrustRecords, DefaultsAndOmissions) {
  struct Case {
    std::string in;
    std::string out;  // empty: decoding fails
  };
  const Case keys[] = {
      {R"({"key_id":"k","fingerprint":"f","algorithm":"a","pem":"p"})",
       R"({"key_id":"k","fingerprint":"f","algorithm":"a","pem":"p","role":"platform","status":"active"})"},
      {R"({"key_id":"k","fingerprint":"f","algorithm":"a","pem":"p","continuity_sig":null,"extra":1})",
       R"({"key_id":"k","fingerprint":"f","algorithm":"a","pem":"p","role":"platform","status":"active"})"},
      {R"(["k","f","a","p"])",
       R"({"key_id":"k","fingerprint":"f","algorithm":"a","pem":"p","role":"platform","status":"active"})"},
      {R"({"key_id":"k","fingerprint":"f","algorithm":"a","pem":"p","role":null})", ""},
  };
  for (const auto& c : keys) {
    auto k = trust_key_from_json(c.in);
    ASSERT_EQ(k.has_value(), !c.out.empty()) << c.in;
    if (k) {
      EXPECT_EQ(trust_key_to_json(*k), c.out);
    }
  }
  auto short_array = trust_key_from_json(R"(["k","f","a"])");
  EXPECT_EQ(short_array.error().render(), "invalid length 3, expected struct OtaTrustKeyWire with 8 elements");

  const Case sets[] = {
      {R"({"trust_version":7})", R"({"keys":[],"trust_version":7})"},
      {R"({"keys":null,"trust_version":7,"policy":null,"set_signature":"","signer_chain":[]})",
       R"({"keys":[],"trust_version":7})"},
      {R"({"keys":[]})", ""},
      {R"({"trust_version":1,"signer_chain":null})", ""},
      {R"({"trust_version":-2,"signer_fingerprint":"sf","policy":{"version":1}})",
       R"({"keys":[],"trust_version":-2,"policy":{"version":1,"required_roles":[]},"signer_fingerprint":"sf"})"},
  };
  for (const auto& c : sets) {
    auto s = trust_set_from_json(c.in);
    ASSERT_EQ(s.has_value(), !c.out.empty()) << c.in;
    if (s) {
      EXPECT_EQ(trust_set_to_json(*s), c.out);
    }
  }
  auto policy = signing_policy_from_json(R"({"version":1,"required_roles":null,"loosen_key_id":"k"})").value();
  EXPECT_EQ(signing_policy_to_json(policy), R"({"version":1,"required_roles":[],"loosen_key_id":"k"})");
}

// The keys of a rotation nested 400,000 levels deep: refused by the reader,
// never copied.
TEST(OtaTrustRecords, DeepNestingIsRefused) {
  std::string text = R"({"trust_version":9,"keys":)";
  text.append(400'000, '[');
  text.append(400'000, ']');
  text += '}';
  auto s = trust_set_from_json(text);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "nesting deeper than 128 levels at line 1 column 154");
}

TEST(Metadata, FileRoundTrip) {
  TempDir dir;
  Metadata m;
  m.device_id = "dev-1";
  m.ota_trust_set = OtaTrustSetWire{};
  m.ota_trust_set->trust_version = 9;
  OtaTrustKeyWire key;
  key.key_id = "k";
  key.pem = "p";
  m.ota_trust_set->keys.push_back(key);
  auto path = dir / "certs/metadata.json";
  ASSERT_TRUE(write_metadata(path, m).has_value());
  EXPECT_EQ(load_metadata(path).value(), m);
  EXPECT_FALSE(load_metadata(dir / "missing.json").has_value());
}

TEST(LeafSummary, CommonNameKindsAndValidity) {
  EVP_PKEY* key = identity_test::new_p256();
  struct Case {
    int type;
    std::string cn;
    std::string want;
  };
  for (const auto& c :
       {Case{MBSTRING_UTF8, " lab-7 ", " lab-7 "}, Case{MBSTRING_ASC, "dev", "dev"}, Case{MBSTRING_BMP, "dev", ""}}) {
    X509* cert = identity_test::make_cert(key, c.cn, nullptr, key, false, -60, 3600, c.type);
    std::string pem = identity_test::pem_of(cert) + "-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n";
    X509_free(cert);
    auto s = parse_leaf_summary(pem);
    ASSERT_TRUE(s.has_value()) << s.error().render();
    EXPECT_EQ(s->common_name, c.want);
    EXPECT_EQ(s->not_after - s->not_before, 3660);
    EXPECT_NEAR(static_cast<double>(s->not_before), static_cast<double>(time(nullptr) - 60), 5);
  }
  EVP_PKEY_free(key);
  EXPECT_EQ(parse_leaf_summary("no pem here").error().render().rfind("parse pem: ", 0), 0u);
  EXPECT_EQ(parse_leaf_summary("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
                .error()
                .render()
                .rfind("parse cert: ", 0),
            0u);
}

TEST(SubstituteDeviceName, Placeholders) {
  struct Case {
    std::string tmpl, name, want;
  };
  const Case cases[] = {
      {"zorvik/{{ ZORVIK_DEVICE_NAME }}/x", "lab-7", "zorvik/lab-7/x"},
      {"a/{{ZORVIK_DEVICE_NAME}}/{{ OTHER }}/{{\tZORVIK_DEVICE_NAME }}", "d", "a/d/{{ OTHER }}/d"},
      {"a/{{ ZORVIK_DEVICE_NAME }}", "  ", "a/{{ ZORVIK_DEVICE_NAME }}"},
      {"a/{{ ZORVIK_DEVICE_NAME", "d", "a/{{ ZORVIK_DEVICE_NAME"},
      {"{{ zorvik_device_name }}", "d", "{{ zorvik_device_name }}"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute_device_name(c.tmpl, c.name), c.want) << c.tmpl;
}

}  // namespace
