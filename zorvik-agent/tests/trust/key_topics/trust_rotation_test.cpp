// The OTA key topics through a real mosquitto broker and a real state.db:
// rotations and trust bundles published as the cloud publishes them, the
// answers read from the report outbox; the ids read from device
// certificates; the first trust taken from the enrolment metadata.

#include "trust/key_topics/trust_rotation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "enrollment/metadata.hpp"
#include "outbox/outbox.hpp"
#include "support/codesign_fixture.hpp"
#include "support/trust_store_fixture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"
#include "transport/mqtt_transport.hpp"
#include "trust/bundle/bundle.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/signing/rotation.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zorvik_agent::trust::key_topics;
namespace cf = zorvik_agent::testing;
namespace zt = zorvik::testing;
namespace en = zorvik_core::enrollment;
using zorvik::Json;

using zorvik::testing::must;

const cf::MakerPki& maker() {
  static const cf::MakerPki pki = must(cf::MakerPki::create("Rotation Maker"));
  return pki;
}

// ---- organisation keys and trust sets ------------------------------------

struct OrgKey {
  std::string key_pem;
  std::string pub_pem;
  std::string fingerprint;  // SHA-256 hex of the public key DER
};

OrgKey make_key() {
  OrgKey k;
  k.key_pem = must(zt::generate_key());
  k.pub_pem = must(zt::public_key_pem(k.key_pem));
  k.fingerprint = zorvik::sha256_hex(must(zt::public_key_der(k.key_pem)));
  return k;
}

// Hex DER ECDSA signature over `message` (hashed with SHA-256 by the signer).
std::string sign_hex(const std::string& key_pem, std::string_view message) {
  return zorvik::hex_lower(must(zt::sign(key_pem, message)));
}

en::OtaTrustKeyWire wire_key(const OrgKey& k, std::string status = "active") {
  en::OtaTrustKeyWire w;
  w.key_id = "key-" + k.fingerprint.substr(0, 8);
  w.fingerprint = k.fingerprint;
  w.algorithm = "ecdsa-p256";
  w.pem = k.pub_pem;
  w.status = std::move(status);
  return w;
}

// `added` as a second active platform key, admitted by `signer`.
en::OtaTrustKeyWire admitted_key(const OrgKey& added, const OrgKey& signer, std::string_view org_id) {
  auto w = wire_key(added);
  w.continuity_sig = sign_hex(signer.key_pem, zorvik_agent::trust::codesign::crypto::sha256(fmt::format(
                                                  "vantrel-ota:key-add:v1:{}:platform:{}", org_id, added.fingerprint)));
  return w;
}

// The set signed by an organisation key over its rotation digest.
en::OtaTrustSetWire signed_by_key(en::OtaTrustSetWire set, const OrgKey& signer, std::string_view org_id) {
  auto bytes = must(zorvik_agent::trust::signing::trust_set_canonical_bytes(set));
  set.signer_fingerprint = signer.fingerprint;
  set.set_signature =
      sign_hex(signer.key_pem, zorvik_agent::trust::signing::trust_rotation_context(org_id, set.trust_version, bytes));
  return set;
}

// The set signed through a code-signing chain.
en::OtaTrustSetWire signed_by_chain(en::OtaTrustSetWire set, const cf::Signer& signer, std::string_view org_id) {
  auto bytes = must(zorvik_agent::trust::signing::trust_set_canonical_bytes(set));
  set.signer_chain = signer.chain;
  set.set_signature =
      sign_hex(signer.key_pem, zorvik_agent::trust::signing::trust_rotation_context(org_id, set.trust_version, bytes));
  return set;
}

en::OtaTrustSetWire set_of(std::int32_t version, std::vector<en::OtaTrustKeyWire> keys) {
  en::OtaTrustSetWire s;
  s.trust_version = version;
  s.keys = std::move(keys);
  return s;
}

// ---- trust bundles ---------------------------------------------------------

Json envelope_json(const zorvik_agent::trust::codesign::wire::Envelope& e) {
  return Json::parse(e.to_json());
}

zorvik_agent::trust::codesign::wire::Envelope trust_list(std::int64_t version) {
  cf::TrustListSpec spec;
  spec.version = version;
  return must(cf::signed_trust_list(spec, maker().trust_list));
}

// A bundle carrying `lists` (the last one effective) and a snapshot naming it.
Json list_bundle(const std::vector<zorvik_agent::trust::codesign::wire::Envelope>& lists) {
  Json b = {{"kind", "vantrel.trust_bundle"}};
  b["trust_lists"] = Json::array();
  for (std::size_t i = 0; i + 1 < lists.size(); ++i) b["trust_lists"].push_back(envelope_json(lists[i]));
  b["trust_list"] = envelope_json(lists.back());
  b["revocation_snapshot"] = envelope_json(must(cf::signed_snapshot(lists.back(), lists, maker().release)));
  return b;
}

Json anchors_json(const zorvik_agent::trust::codesign::wire::AnchorState& a) {
  return {{"roots", a.roots},
          {"recovery", a.recovery},
          {"root_sequence", a.root_sequence},
          {"recovery_sequence", a.recovery_sequence}};
}

// ---- device certificates -------------------------------------------------

// A certificate issued by `ca` whose Subject holds CN and, when given, a
// serialNumber and an O exactly as passed.
std::string device_cert(const zt::TestCa& ca, std::optional<std::string> serial, std::optional<std::string> org) {
  using namespace zorvik::ossl;
  auto key_pem = must(zt::generate_key());
  BioPtr kb = memory_bio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  X509ReqPtr req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  auto add = [&](int nid, const std::string& v) {
    X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
  };
  add(NID_commonName, "device");
  if (serial) add(NID_serialNumber, *serial);
  if (org) add(NID_organizationName, *org);
  X509_REQ_set_pubkey(req.get(), key.get());
  X509_REQ_sign(req.get(), key.get(), EVP_sha256());
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(out.get(), req.get());
  return must(ca.sign_csr(bio_text(out.get())));
}

const zt::TestCa& device_ca() {
  static const zt::TestCa ca = must(zt::TestCa::create("Device CA"));
  return ca;
}

// ---- the broker, the store and the handler --------------------------------

class KeyTopics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zt::BrokerOptions options;
    auto b = zt::MosquittoBroker::start(options);
    if (!b) throw std::runtime_error(b.error().render());
    broker_ = std::move(*b).release();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override { fresh_device(); }
  void TearDown() override { stop_handler(); }

  // A new state.db (and folder for its metadata) with no handler running.
  void fresh_device() {
    stop_handler();
    static std::atomic<int> devices{0};
    device_dir_ = dir_.path() / ("device-" + std::to_string(++devices));
    auto database = zorvik_agent::testing::open_state_db(device_dir_ / "state.db");
    ASSERT_TRUE(database);
    outbox_ = std::make_shared<zorvik_agent::outbox::Outbox>(database);
    trust_ = std::make_shared<zorvik_agent::trust::TrustStore>(database);
  }

  void stop_handler() {
    if (handler_) {
      EXPECT_TRUE(handler_->stop());
    }
    if (transport_) {
      EXPECT_TRUE(transport_->close());
    }
    handler_.reset();
    transport_.reset();
  }

  // Connects a client and starts the handler for the device id padded with
  // blanks, as a certificate may hold it.
  void start_handler() {
    static std::atomic<int> clients{0};
    client_id_ = "keytopics-" + std::to_string(++clients);
    auto t = zorvik_core::transport::MqttTransport::create(broker_->url(), client_id_, "", "", 30s, true, {}, 131'072);
    ASSERT_TRUE(t) << t.error().render();
    transport_ = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*t));
    ASSERT_TRUE(transport_->connect());
    ASSERT_TRUE(zt::eventually([&] { return transport_->is_connected(); }));
    handler_ = std::make_unique<OtaTrustRotationHandler>(" dev-7 ", trust_, outbox_, transport_);
    auto started = handler_->start();
    ASSERT_TRUE(started) << started.error().render();
    ASSERT_TRUE(zt::eventually([&] { return suback_count() >= 2; })) << broker_->log();
  }

  std::size_t suback_count() const {
    auto log = broker_->log();
    auto needle = "Sending SUBACK to " + client_id_;
    std::size_t n = 0;
    for (auto pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  }

  static std::string topic(std::string_view leaf) { return fmt::format("$vantrel/devices/dev-7/ota-key/{}", leaf); }

  void publish(std::string_view leaf, std::string_view payload) {
    auto sent = broker_->publish(topic(leaf), payload);
    ASSERT_TRUE(sent) << sent.error().render();
  }

  // Payloads of the outbox rows on a topic, in insertion order.
  std::vector<std::string> outbox(std::string_view leaf) {
    std::vector<std::string> out;
    for (const auto& r : must(outbox_->outbox_drain_due(1000))) {
      if (r.topic == topic(leaf)) out.push_back(r.payload);
    }
    return out;
  }

  // Messages are handled in order: once an unreadable bundle sent after them
  // is answered, everything published before it has been handled.
  void settle() {
    const auto before = outbox("trust-result").size();
    publish("trust", "settle");
    ASSERT_TRUE(zt::eventually([&] { return outbox("trust-result").size() > before; }));
  }

  // The lines the handler wrote to stderr while `body` ran (and settled).
  template <class F>
  std::vector<std::string> stderr_lines_of(F&& body) {
    ::testing::internal::CaptureStderr();
    body();
    settle();
    auto err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < err.size();) {
      auto nl = err.find('\n', pos);
      auto line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.starts_with("FAILED ota-key/") || line.starts_with("REJECTED ota-key/")) lines.push_back(line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return lines;
  }

  // Holds `org_id` and the set `set` as the enrolment left them.
  void seed(const std::optional<std::string>& org_id, const std::optional<en::OtaTrustSetWire>& set,
            const std::optional<zorvik_agent::trust::codesign::wire::AnchorState>& anchors = std::nullopt) {
    en::Metadata m;
    m.org_id = org_id;
    m.ota_trust_set = set;
    if (anchors) m.trust_anchors = anchors_json(*anchors).dump();
    auto path = device_dir_ / "metadata.json";
    ASSERT_TRUE(en::write_metadata(path, m));
    auto seeded = seed_trust_from_metadata(*trust_, path);
    ASSERT_TRUE(seeded) << seeded.error().render();
  }

  std::int32_t held_version() { return must(trust_->load_trust_set()).trust_version; }

  static inline zt::MosquittoBroker* broker_ = nullptr;
  zt::TempDir dir_;
  std::filesystem::path device_dir_;
  // The shared services over the device's state.db, as the agent's root opens them.
  std::shared_ptr<zorvik_agent::outbox::Outbox> outbox_;
  std::shared_ptr<zorvik_agent::trust::TrustStore> trust_;
  std::shared_ptr<zorvik_core::transport::MqttTransport> transport_;
  std::unique_ptr<OtaTrustRotationHandler> handler_;
  std::string client_id_;
};

const std::string kOrg = "org-5b1e";
const std::string kNoOrgId = "no org_id recorded on device \u2014 cannot verify trust rotation signature";

// ---- rotate topic ---------------------------------------------------------

TEST_F(KeyTopics, RotationSignedByActivePlatformKeyIsAppliedAndAnswered) {
  const auto k1 = make_key(), k2 = make_key();
  seed(kOrg, set_of(1, {wire_key(k1)}));
  start_handler();

  publish("rotate",
          en::trust_set_to_json(signed_by_key(set_of(2, {wire_key(k1), admitted_key(k2, k1, kOrg)}), k1, kOrg)));
  ASSERT_TRUE(zt::eventually([&] { return !outbox("rotated").empty(); }));
  EXPECT_EQ(outbox("rotated"), std::vector<std::string>{R"({"trust_version":2})"});
  auto held = must(trust_->load_trust_set());
  EXPECT_EQ(held.trust_version, 2);
  ASSERT_EQ(held.keys.size(), 2u);
  for (const auto& k : held.keys) EXPECT_TRUE(k.active) << k.fingerprint;

  // The reply waits for the drainer as an ordinary report.
  auto rows = must(outbox_->outbox_drain_due(10));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].deployment_id);
  EXPECT_FALSE(rows[0].terminal);
}

TEST_F(KeyTopics, RotationThroughTheReleaseSignerChainIsApplied) {
  const auto k1 = make_key();
  seed(kOrg, std::nullopt, maker().anchors());
  start_handler();

  // A trust-list signer's chain is not a release signer's: refused, nothing held.
  auto lines = stderr_lines_of([&] {
    publish("rotate", en::trust_set_to_json(signed_by_chain(set_of(1, {wire_key(k1)}), maker().trust_list, kOrg)));
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("REJECTED ota-key/rotate for trust_version=1: UNTRUSTED_SIGNER")) << lines[0];
  EXPECT_EQ(held_version(), 0);

  publish("rotate", en::trust_set_to_json(signed_by_chain(set_of(1, {wire_key(k1)}), maker().release, kOrg)));
  ASSERT_TRUE(zt::eventually([&] { return !outbox("rotated").empty(); }));
  EXPECT_EQ(outbox("rotated"), std::vector<std::string>{R"({"trust_version":1})"});
  EXPECT_EQ(held_version(), 1);
}

// Every refusal leaves the held set as it was and sends no reply.
TEST_F(KeyTopics, RotationsThatDoNotVerifyAreRefused) {
  const auto k1 = make_key(), stranger = make_key();
  struct Case {
    std::string name;
    std::optional<std::string> org_id;
    bool held_set;      // set v1 of k1 held
    bool blank_org_id;  // the stored org id blanked afterwards
    en::OtaTrustSetWire rotation;
    std::string line;  // the one line
    bool whole;        // else its beginning (the cause below is OpenSSL's)
  };
  auto by_k1 = signed_by_key(set_of(2, {wire_key(k1)}), k1, kOrg);
  auto bad_signature = by_k1;
  bad_signature.set_signature = sign_hex(k1.key_pem, "something else");
  const std::string rejected2 = "REJECTED ota-key/rotate for trust_version=2: ";
  const std::string rejected1 = "REJECTED ota-key/rotate for trust_version=1: ";
  auto unadmitted = signed_by_key(set_of(2, {wire_key(k1), wire_key(stranger)}), k1, kOrg);
  const Case cases[] = {
      // A device with neither a set nor code-signing trust takes no first set from a rotation.
      {"fresh device", std::nullopt, false, false, signed_by_key(set_of(1, {wire_key(k1)}), k1, kOrg),
       rejected1 + kNoOrgId, true},
      {"fresh device, unsigned", kOrg, false, false, set_of(1, {wire_key(k1)}),
       rejected1 + "trust rotation is unsigned (missing set_signature/signer_fingerprint)", true},
      {"fresh device, self-signed", kOrg, false, false, signed_by_key(set_of(1, {wire_key(k1)}), k1, kOrg),
       rejected1 + "trust rotation signer fingerprint " + k1.fingerprint +
           " is not present in the device's current trust set",
       true},
      {"held set, blank org id", kOrg, true, true, by_k1, rejected2 + kNoOrgId, true},
      {"held set, unknown signer", kOrg, true, false, signed_by_key(set_of(2, {wire_key(k1)}), stranger, kOrg),
       rejected2 + "trust rotation signer fingerprint " + stranger.fingerprint +
           " is not present in the device's current trust set",
       true},
      {"held set, signed for another org", kOrg, true, false, signed_by_key(set_of(2, {wire_key(k1)}), k1, "org-x"),
       rejected2 + "trust rotation set_signature verification failed: ", false},
      {"held set, bad signature", kOrg, true, false, bad_signature,
       rejected2 + "trust rotation set_signature verification failed: ", false},
      // Verified, but the store refuses a second active key that the first did not admit.
      {"held set, new key without continuity_sig", kOrg, true, false, unadmitted,
       fmt::format("FAILED ota-key/rotate ({} bytes): continuity_sig required for new key of role platform",
                   en::trust_set_to_json(unadmitted).size()),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_device();
    seed(c.org_id, c.held_set ? std::optional(set_of(1, {wire_key(k1)})) : std::nullopt);
    if (c.blank_org_id) {
      auto db = must(zorvik::sqlite::Database::open(device_dir_ / "state.db"));
      ASSERT_TRUE(db.exec("UPDATE ota_trust_meta SET org_id = '  '"));
    }
    const auto before = held_version();
    start_handler();
    auto lines = stderr_lines_of([&] { publish("rotate", en::trust_set_to_json(c.rotation)); });
    ASSERT_EQ(lines.size(), 1u);
    if (c.whole) {
      EXPECT_EQ(lines[0], c.line);
    } else {
      EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    }
    EXPECT_EQ(held_version(), before);
    EXPECT_TRUE(outbox("rotated").empty());
  }
}

TEST_F(KeyTopics, UnreadableRotationGivesOneFailureLineAndNoReply) {
  seed(kOrg, std::nullopt);
  start_handler();
  auto lines = stderr_lines_of([&] { publish("rotate", "{not json"); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("FAILED ota-key/rotate (9 bytes): parse ota-key rotate payload: ")) << lines[0];
  EXPECT_TRUE(outbox("rotated").empty());
}

// ---- trust topic ----------------------------------------------------------

TEST_F(KeyTopics, EachRejectedBundleItemIsAnsweredInOrder) {
  seed(kOrg, std::nullopt, maker().anchors());
  start_handler();
  // An anchor statement signed by a release signer instead of a root, a CRL
  // that is not base64 and one that does not parse.
  Json statement = envelope_json(must(
      cf::sign_envelope("vantrel.anchor_statement.v1",
                        R"({"issued_at":"2026-01-01T00:00:00Z","signer_role":"root","sequence":1})", maker().release)));
  Json bundle = {{"kind", "vantrel.trust_bundle"}, {"anchor_statements", {statement}}, {"crls", {"%%", "AAAA"}}};
  publish("trust", bundle.dump());
  ASSERT_TRUE(zt::eventually([&] { return outbox("trust-result").size() >= 3; }));
  auto results = outbox("trust-result");
  ASSERT_EQ(results.size(), 3u);
  std::vector<std::string> items;
  for (const auto& r : results) {
    auto j = Json::parse(r);
    items.push_back(j["item"].get<std::string>());
    EXPECT_EQ(j["status"], "rejected");
    EXPECT_EQ(j["error_code"], "TRUST_LIST_REJECTED");
    EXPECT_FALSE(j["inner_code"].get<std::string>().empty());
    EXPECT_FALSE(j["error"].get<std::string>().empty());
  }
  EXPECT_EQ(items, (std::vector<std::string>{"anchor_statement[0]", "crl[0]", "crl[1]"}));
  EXPECT_EQ(results[2], R"({"status":"rejected","trust_list_version":0,"trust_list_sha256":"","item":"crl[1]",)"
                        R"("error_code":"TRUST_LIST_REJECTED","inner_code":"MALFORMED","error":"CRL does not parse"})");
}

TEST_F(KeyTopics, CleanBundleIsAnsweredOnceApplied) {
  seed(kOrg, std::nullopt, maker().anchors());
  start_handler();
  auto list = trust_list(1);
  publish("trust", list_bundle({list}).dump());
  ASSERT_TRUE(zt::eventually([&] { return !outbox("trust-result").empty(); }));
  EXPECT_EQ(outbox("trust-result"),
            std::vector<std::string>{R"({"status":"applied","trust_list_version":1,"trust_list_sha256":")" +
                                     cf::payload_sha256(list) + R"("})"});

  // An unreadable bundle is answered with the held version and digest.
  publish("trust", "[1,");
  ASSERT_TRUE(zt::eventually([&] { return outbox("trust-result").size() == 2; }));
  auto j = Json::parse(outbox("trust-result")[1]);
  EXPECT_EQ(j["status"], "rejected");
  EXPECT_EQ(j["trust_list_version"], 1);
  EXPECT_EQ(j["trust_list_sha256"], cf::payload_sha256(list));
  EXPECT_EQ(j["item"], "bundle");
  EXPECT_EQ(j["error_code"], "TRUST_LIST_REJECTED");
  EXPECT_EQ(j["inner_code"], "MALFORMED");
}

TEST_F(KeyTopics, StopUnsubscribesBothTopics) {
  seed(kOrg, std::nullopt);
  start_handler();
  const auto from = broker_->log().size();
  ASSERT_TRUE(handler_->stop());
  handler_.reset();
  ASSERT_TRUE(broker_->wait_for_log("Sending UNSUBACK to " + client_id_, 15s, from));
  ASSERT_TRUE(zt::eventually([&] {
    auto log = broker_->log().substr(from);
    auto first = log.find("Sending UNSUBACK to " + client_id_);
    return log.find("Sending UNSUBACK to " + client_id_, first + 1) != std::string::npos;
  }));
  auto log = broker_->log().substr(from);
  auto rotate = log.find(topic("rotate")), trust = log.find(topic("trust"));
  ASSERT_NE(rotate, std::string::npos) << log;
  ASSERT_NE(trust, std::string::npos) << log;
  EXPECT_LT(rotate, trust);
}

// ---- start: certificates and metadata --------------------------------------

TEST(DeviceCertificate, IdsComeFromTheSubject) {
  zt::TempDir dir;
  const auto crt = dir.path() / "device.crt";
  ASSERT_TRUE(zorvik::write_file_atomic(crt, device_cert(device_ca(), "  plat-9   ", " org-5b1e ")));
  EXPECT_EQ(must(platform_device_id_from_cert(dir.path(), std::nullopt)), "plat-9");
  EXPECT_EQ(must(org_id_from_cert(dir.path(), std::nullopt)), "org-5b1e");

  struct Case {
    std::optional<std::string> serial, org;
    std::string id_error, org_error;  // after "...: parse <crt>: "
  };
  const Case cases[] = {
      {std::nullopt, "org-1", "device certificate missing Subject serialNumber", ""},
      {"   ", std::nullopt, "device certificate missing Subject serialNumber", "device certificate missing Subject O"},
  };
  const std::string id_ctx =
      "resolve platform device UUID from certificate Subject serialNumber (required for "
      "$vantrel/devices/{id}/\u2026 topics): parse " +
      crt.string() + ": ";
  const std::string org_ctx = "resolve org UUID from certificate Subject O=: parse " + crt.string() + ": ";
  for (const auto& c : cases) {
    ASSERT_TRUE(zorvik::write_file_atomic(crt, device_cert(device_ca(), c.serial, c.org)));
    auto id = platform_device_id_from_cert(dir.path(), std::nullopt);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().render(), id_ctx + c.id_error);
    auto org = org_id_from_cert(dir.path(), std::nullopt);
    EXPECT_EQ(org ? "" : org.error().render(), c.org_error.empty() ? "" : org_ctx + c.org_error);
  }

  ASSERT_TRUE(zorvik::write_file_atomic(crt, "not a certificate"));
  auto garbled = platform_device_id_from_cert(dir.path(), std::nullopt);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().render().starts_with(id_ctx + "parse pem: ")) << garbled.error().render();
}

TEST(DeviceCertificate, PreferredCertificateFirstThenDeviceCrt) {
  zt::TempDir dir;
  const auto preferred = dir.path() / "renewed.crt";
  const auto crt = dir.path() / "device.crt";
  ASSERT_TRUE(zorvik::write_file_atomic(crt, device_cert(device_ca(), "plat-old", std::nullopt)));
  ASSERT_TRUE(zorvik::write_file_atomic(preferred, device_cert(device_ca(), "plat-new", std::nullopt)));
  EXPECT_EQ(must(platform_device_id_from_cert(dir.path(), preferred)), "plat-new");
  EXPECT_EQ(must(platform_device_id_from_cert(dir.path(), std::filesystem::path())), "plat-old");

  // Unreadable preferred certificate: device.crt answers.
  EXPECT_EQ(must(platform_device_id_from_cert(dir.path(), dir.path() / "missing.crt")), "plat-old");
  // A preferred certificate without the attribute: device.crt answers too.
  ASSERT_TRUE(zorvik::write_file_atomic(preferred, device_cert(device_ca(), std::nullopt, "org-1")));
  EXPECT_EQ(must(platform_device_id_from_cert(dir.path(), preferred)), "plat-old");

  // Both fail: the error is device.crt's.
  std::filesystem::remove(crt);
  auto none = platform_device_id_from_cert(dir.path(), preferred);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().render().find("topics): read " + crt.string() + ": "), std::string::npos)
      << none.error().render();
}

class EnrolmentSeed : public zorvik_agent::testing::TrustStoreTest {
 protected:
  std::filesystem::path metadata_path() const { return meta_dir_.path() / "metadata.json"; }
  zt::TempDir meta_dir_;
};

TEST_F(EnrolmentSeed, SecondStartWithTheSameMetadataAppliesNothing) {
  const auto k1 = make_key(), k2 = make_key();
  const auto list1 = trust_list(1);
  en::Metadata m;
  m.org_id = kOrg;
  m.ota_trust_set = set_of(1, {wire_key(k1)});
  m.trust_anchors = anchors_json(maker().anchors()).dump();
  m.trust_bundle = list_bundle({list1}).dump();
  ASSERT_TRUE(en::write_metadata(metadata_path(), m));

  ASSERT_TRUE(seed_trust_from_metadata(*trust_, metadata_path()));
  auto held = must(trust_->load_trust_set());
  EXPECT_EQ(held.org_id, kOrg);
  EXPECT_EQ(held.trust_version, 1);
  ASSERT_TRUE(held.codesign);
  EXPECT_EQ(held.codesign->anchors, maker().anchors());
  ASSERT_TRUE(held.codesign->trust_list);
  EXPECT_EQ(held.codesign->trust_list->trust_list_version, 1);

  // The device moves on: a rotated set and a newer trust list.
  auto rotation = set_of(2, {wire_key(k1), admitted_key(k2, k1, kOrg)});
  ASSERT_TRUE(trust_->apply_trust_set_authenticated(rotation, false, zorvik_agent::trust::signing::trust_set_checks()));
  const auto list2 = trust_list(2);
  auto newer = must(zorvik_agent::trust::codesign::wire::TrustBundle::from_json(list_bundle({list1, list2}).dump()));
  ASSERT_TRUE(must(zorvik_agent::trust::bundle::apply_trust_bundle(*trust_, newer, cf::now_secs())).rejected.empty());

  auto again = seed_trust_from_metadata(*trust_, metadata_path());
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(must(trust_->load_trust_set()).trust_version, 2);
  EXPECT_EQ(must(trust_->effective_trust_list_sha256()), cf::payload_sha256(list2));

  // Applying the enrolment bundle again would have been refused.
  auto old_bundle = must(zorvik_agent::trust::codesign::wire::TrustBundle::from_json(*m.trust_bundle));
  EXPECT_FALSE(
      must(zorvik_agent::trust::bundle::apply_trust_bundle(*trust_, old_bundle, cf::now_secs())).rejected.empty());
}

TEST_F(EnrolmentSeed, BundleOutcomes) {
  const Json bad_crl = {{"kind", "vantrel.trust_bundle"}, {"crls", {"AAAA"}}};
  const auto anchors = maker().anchors();
  auto older_held = anchors;
  older_held.root_sequence = 2;  // held anchors newer than the metadata's
  struct Case {
    std::string name;
    std::optional<zorvik_agent::trust::codesign::wire::AnchorState> held;
    std::optional<std::string> offered;  // trust_anchors
    std::string error;                   // "" for success
    bool marked;                         // the bundle's digest recorded
  };
  const Case cases[] = {
      {"no anchors anywhere", std::nullopt, std::nullopt, "enrollment trust bundle has no anchors", false},
      {"rejected item", std::nullopt, anchors_json(anchors).dump(),
       "enrollment trust bundle rejected: [Rejection { label: \"crl[0]\", error: CodesignError { code: "
       "TrustListRejected, inner: Some(Malformed), detail: \"CRL does not parse\" } }]",
       false},
      {"anchors older than held", older_held, anchors_json(anchors).dump(), "", true},
      {"unreadable anchors", std::nullopt, R"({"roots":7})", "parse enrollment trust_anchors: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir dir;
    auto store = zorvik_agent::testing::open_trust_store(dir.path() / "state.db");
    ASSERT_TRUE(store);
    if (c.held) {
      ASSERT_TRUE(store->set_codesign_anchors(*c.held));
    }
    en::Metadata m;
    m.trust_anchors = c.offered;
    m.trust_bundle = bad_crl.dump();
    ASSERT_TRUE(en::write_metadata(dir.path() / "metadata.json", m));
    auto seeded = seed_trust_from_metadata(*store, dir.path() / "metadata.json");
    EXPECT_TRUE(seeded ? c.error.empty() : seeded.error().render().starts_with(c.error) && !c.error.empty())
        << (seeded ? "success" : seeded.error().render());
    // The digest is that of the bundle written compact with sorted members.
    EXPECT_EQ(must(store->enrollment_bundle_applied(zorvik::sha256_hex(bad_crl.dump()))), c.marked);
    EXPECT_EQ(must(store->codesign_crls()).size(), 0u);
  }
}

TEST_F(EnrolmentSeed, MissingMetadataIsNoError) {
  EXPECT_TRUE(seed_trust_from_metadata(*trust_, metadata_path()));
  EXPECT_EQ(must(trust_->load_trust_set()).trust_version, 0);
}

}  // namespace
