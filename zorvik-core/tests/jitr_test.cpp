// Enrolment with a bootstrap certificate against a loopback HTTPS enrolment
// endpoint that checks the proof with the bootstrap public key and signs the
// request with a test CA.

#include "enrollment/jitr.hpp"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "config/profile.hpp"
#include "enrollment/metadata.hpp"
#include "keystore/certificate.hpp"
#include "keystore/key_store.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"
#include "testing/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik_core;
using namespace zorvik_core::enrollment;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::KeyType;
using zorvik::testing::TestCa;
using zorvik::testing::Validity;
using zorvik_core::keystore::parse_leaf_summary;

std::string der_pubkey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string csr_pubkey(const std::string& csr_pem) {
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!req) return {};
  std::string out = der_pubkey(X509_REQ_get0_pubkey(req));
  X509_REQ_free(req);
  return out;
}

// Verifies a SHA-256 signature with the public key of a PEM certificate.
bool verify_with_cert(const std::string& cert_pem, const std::string& message, const std::string& sig) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  X509_free(cert);
  return ok;
}

// The key in its algorithm's own PEM form ("RSA PRIVATE KEY", "EC PRIVATE KEY").
std::string type_specific_pem(const std::string& pkcs8_pem) {
  BIO* in = BIO_new_mem_buf(pkcs8_pem.data(), static_cast<int>(pkcs8_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

std::string relabel(std::string pem, const std::string& from, const std::string& to) {
  for (size_t pos = pem.find(from); pos != std::string::npos; pos = pem.find(from, pos + to.size()))
    pem.replace(pos, from.size(), to);
  return pem;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The cloud side: checks the proof, signs the request with a device CA.
class EnrolmentEndpoint {
 public:
  EnrolmentEndpoint() {
    root_ = TestCa::create("Device Root").value();
    device_ca_ = root_.create_intermediate("Device Issuing CA").value();
    server_ = zorvik::testing::HttpsServer::start().value();
    env_.set("SSL_CERT_FILE", server_->ca_cert_path().string()).set("ZORVIK_KEY_PREFERENCE", "software_only");
    server_->handle("POST", "/devices/jitr", [this](const HttpRequest& r) { return answer(r); });
  }

  HttpResponse answer(const HttpRequest& r) {
    std::lock_guard lk(mu_);
    if (override_) return *override_;
    auto body = zorvik::OrderedJson::parse(r.body);
    std::string proof = body["csr"].get<std::string>() + "\n" + body["bootstrap_timestamp"].get<std::string>() + "\n" +
                        body["bootstrap_nonce"].get<std::string>() + "\n" + body["org_id"].get<std::string>() + "\n" +
                        body["project_id"].get<std::string>() + "\n" + body["fleet_id"].get<std::string>() + "\n" +
                        body["device_name"].get<std::string>();
    if (!verify_with_cert(body["bootstrap_cert_pem"].get<std::string>(), proof,
                          zorvik::base64_decode(body["bootstrap_signature"].get<std::string>()).value_or("")))
      return {401, R"({"ok":false,"error":"bad proof"})", "application/json"};
    last_csr_pubkey_ = csr_pubkey(body["csr"].get<std::string>());
    std::string leaf = device_ca_.sign_csr(body["csr"].get<std::string>(), leaf_validity_).value();
    zorvik::OrderedJson data = {{"device_id", "plat-123"},
                                {"pem_cert_chain", leaf + (leaf_only_ ? "" : device_ca_.leaf_chain_pem())},
                                {"mqtt_broker_url", "mqtts://broker.example:8883"},
                                {"ota_trust_set", {{"keys", nullptr}, {"trust_version", 3}}},
                                {"trust_anchors", {{"z", 1}, {"a", 2}}},
                                {"extra", true}};
    zorvik::OrderedJson out = {{"ok", true}, {"data", data}};
    return {200, out.dump(), "application/json"};
  }

  void respond_with(HttpResponse r) {
    std::lock_guard lk(mu_);
    override_ = std::move(r);
  }
  std::string last_csr_pubkey() {
    std::lock_guard lk(mu_);
    return last_csr_pubkey_;
  }

  std::string url() const { return server_->base_url(); }
  std::vector<HttpRequest> requests() const { return server_->requests(); }
  const TestCa& device_ca() const { return device_ca_; }
  bool leaf_only_ = false;
  Validity leaf_validity_{};

 private:
  TestCa root_;
  TestCa device_ca_;
  std::unique_ptr<zorvik::testing::HttpsServer> server_;
  zorvik::testing::ScopedEnv env_;
  std::mutex mu_;
  std::optional<HttpResponse> override_;
  std::string last_csr_pubkey_;
};

class JitrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap_ca_ = TestCa::create("Bootstrap CA").value();
    use_bootstrap_key(KeyType::ec_p256);
  }

  // A bootstrap certificate and key file; `key_text` replaces the key file's text.
  void use_bootstrap_key(KeyType type, std::optional<std::string> key_text = std::nullopt) {
    auto ck = bootstrap_ca_.issue_client("bootstrap-1", {}, type).value();
    bootstrap_key_pem_ = ck.key_pem;
    dir_.write("bootstrap/cert.pem", ck.cert_pem + bootstrap_ca_.cert_pem());
    dir_.write("bootstrap/key.pem", key_text ? *key_text : ck.key_pem);
  }

  JitrConnectionConfig jitr() const {
    JitrConnectionConfig j;
    j.api_base_url = endpoint_.url() + "///";
    j.bootstrap_cert_path = (dir_ / "bootstrap/cert.pem").string();
    j.bootstrap_key_path = (dir_ / "bootstrap/key.pem").string();
    j.org_id = "org-1";
    j.fleet_id = "fleet-1";
    j.device_name = "lab-7";
    j.cert_dir = certs().string();
    return j;
  }

  fs::path certs() const { return dir_ / "certs"; }
  bool exists(const std::string& name) const { return fs::exists(certs() / name); }

  zorvik::testing::TempDir dir_;
  EnrolmentEndpoint endpoint_;
  TestCa bootstrap_ca_;
  std::string bootstrap_key_pem_;
};

TEST_F(JitrTest, EnrolsOnceWritesTheFolderAndRewritesTheProfile) {
  fs::path profile = dir_.write("config/profile.yaml", R"(# operator note
name: lab
description: "0123"
connection:
  transport: mqtt
  mqtt:
    username: dev
    keep_alive: 45s
  jitr:
    api_base_url: https://old.example
modules:
  ota:
    enabled: true
    label: "true"
)");
  auto loaded = Profile::load(profile);
  ASSERT_TRUE(loaded) << loaded.error().render();
  ConnectionConfig conn = loaded->connection;
  conn.root_topic = "zorvik/{{ ZORVIK_DEVICE_NAME }}";
  conn.jitr = jitr();
  ASSERT_TRUE(apply_jitr_to_connection(conn, dir_ / "config", profile)) << "enrolment";

  auto reqs = endpoint_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/devices/jitr");
  EXPECT_EQ(reqs[0].header("Idempotency-Key"), jitr_idempotency_key("org-1", "fleet-1", "lab-7"));
  auto body = zorvik::OrderedJson::parse(reqs[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"org_id", "project_id", "fleet_id", "device_name", "csr", "bootstrap_cert_pem",
                                      "bootstrap_signature", "bootstrap_nonce", "bootstrap_timestamp"}));
  EXPECT_EQ(body["project_id"], "");
  EXPECT_EQ(body["bootstrap_nonce"].get<std::string>().size(), 24u);
  EXPECT_TRUE(zorvik::parse_rfc3339(body["bootstrap_timestamp"].get<std::string>()).has_value());

  // The folder, with the key owner-only and the CA part of the chain apart.
  EXPECT_EQ(mode_of(certs() / "device.key"), 0600u);
  auto key = keystore::SoftwareKeyHandle::from_pkcs8_pem(zorvik::read_file(certs() / "device.key").value()).value();
  auto spki = key->public_key_der().value();
  EXPECT_EQ(endpoint_.last_csr_pubkey(), std::string(spki.begin(), spki.end()));
  EXPECT_EQ(zorvik::read_file(certs() / "enrollment-ca.pem").value(), endpoint_.device_ca().leaf_chain_pem());
  EXPECT_EQ(parse_leaf_summary(zorvik::read_file(certs() / "device.crt").value())->common_name, "lab-7");
  Metadata meta = load_metadata(certs() / "metadata.json").value();
  EXPECT_EQ(meta.device_id, "lab-7");
  EXPECT_EQ(meta.device_name, "lab-7");
  EXPECT_EQ(meta.platform_device_id, "plat-123");
  EXPECT_EQ(meta.org_id, "org-1");
  EXPECT_EQ(meta.ota_trust_set->trust_version, 3);
  EXPECT_EQ(meta.trust_anchors, R"({"z":1,"a":2})");

  // The connection points at the new identity.
  EXPECT_FALSE(conn.jitr);
  EXPECT_EQ(conn.device_id, "lab-7");
  EXPECT_EQ(conn.server_url, "mqtts://broker.example:8883");
  EXPECT_EQ(conn.root_topic, "zorvik/lab-7");
  EXPECT_EQ(conn.mqtt.tls.client_cert_path, (certs() / "device.crt").string());
  EXPECT_EQ(conn.mqtt.tls.client_key_path, (certs() / "device.key").string());
  EXPECT_EQ(conn.mqtt.tls.ca_cert_path, (certs() / "enrollment-ca.pem").string());

  // The profile reads back with its other content and without jitr.
  std::string text = zorvik::read_file(profile).value();
  EXPECT_EQ(text.find("jitr"), std::string::npos) << text;
  auto reloaded = Profile::load(profile);
  ASSERT_TRUE(reloaded) << reloaded.error().render() << "\n" << text;
  const Profile& again = *reloaded;
  EXPECT_EQ(again.description, "0123");
  EXPECT_FALSE(again.connection.jitr);
  EXPECT_EQ(again.connection.transport, "mqtt");
  EXPECT_EQ(again.connection.mqtt.username, "dev");
  EXPECT_EQ(again.connection.mqtt.keep_alive, std::chrono::seconds(45));
  EXPECT_EQ(again.connection.device_id, "lab-7");
  EXPECT_EQ(again.connection.root_topic, "zorvik/lab-7");
  EXPECT_EQ(again.connection.mqtt.tls.client_key_path, conn.mqtt.tls.client_key_path);
  EXPECT_EQ(again.connection.cert_dir, certs().string());
  EXPECT_NE(again.section("modules"), nullptr);
  EXPECT_NE(text.find("label: \"true\""), std::string::npos) << text;

  // Later starts: the profile has no jitr block, and the folder alone is enough.
  ConnectionConfig next = again.connection;
  ASSERT_TRUE(apply_jitr_to_connection(next, dir_ / "config", profile));
  auto stored = ensure_jitr_enrollment(jitr(), certs());
  ASSERT_TRUE(stored) << stored.error().render();
  EXPECT_EQ(stored->device_id, "lab-7");
  EXPECT_EQ(stored->mqtt_broker_url, "mqtts://broker.example:8883");
  EXPECT_TRUE(stored->key_pem);
  EXPECT_EQ(stored->ca_bundle, certs() / "enrollment-ca.pem");
  EXPECT_EQ(endpoint_.requests().size(), 1u);
}

TEST_F(JitrTest, EveryBootstrapKeyFormSignsAProofTheEndpointAccepts) {
  struct Case {
    const char* name;
    KeyType type;
    bool type_specific;
  };
  for (Case c : {Case{"PKCS#8 EC", KeyType::ec_p256, false}, Case{"PKCS#8 RSA", KeyType::rsa2048, false},
                 Case{"SEC1 EC", KeyType::ec_p256, true}, Case{"PKCS#1 RSA", KeyType::rsa2048, true}}) {
    SCOPED_TRACE(c.name);
    use_bootstrap_key(c.type);
    if (c.type_specific) {
      std::string pem = type_specific_pem(bootstrap_key_pem_);
      EXPECT_NE(pem.find(c.type == KeyType::rsa2048 ? "RSA PRIVATE KEY" : "EC PRIVATE KEY"), std::string::npos);
      dir_.write("bootstrap/key.pem", pem);
    }
    fs::remove_all(certs());
    auto out = ensure_jitr_enrollment(jitr(), certs());
    ASSERT_TRUE(out) << out.error().render();
    EXPECT_EQ(out->device_id, "lab-7");
  }
  EXPECT_EQ(endpoint_.requests().size(), 4u);
}

TEST_F(JitrTest, BootstrapKeysThatCannotSignAreRefusedBeforeAnyRequest) {
  std::string ec = zorvik::testing::generate_key(KeyType::ec_p256).value();
  struct Case {
    std::string key_text;
    std::string error;
  };
  std::vector<Case> cases = {
      {relabel(ec, "PRIVATE KEY", "DSA PRIVATE KEY"),
       "unsupported bootstrap key PEM label \"DSA PRIVATE KEY\": expected \"PRIVATE KEY\" (PKCS#8), \"RSA PRIVATE "
       "KEY\" (PKCS#1) or \"EC PRIVATE KEY\" (SEC1)"},
      {"not a key", "bootstrap key is not PEM: "},
      {relabel(ec, "PRIVATE KEY", "RSA PRIVATE KEY"), "parse PKCS#1 bootstrap RSA key: "},
      {relabel(type_specific_pem(zorvik::testing::generate_key(KeyType::rsa2048).value()), "RSA PRIVATE KEY",
               "EC PRIVATE KEY"),
       "parse SEC1 bootstrap EC key (P-256 only): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    dir_.write("bootstrap/key.pem", c.key_text);
    auto out = ensure_jitr_enrollment(jitr(), certs());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().render().rfind(c.error, 0), 0u) << out.error().render();
  }
  EXPECT_TRUE(endpoint_.requests().empty());
  EXPECT_FALSE(exists("device.crt"));
}

TEST_F(JitrTest, RefusedOrIncompleteAnswersWriteNoIdentity) {
  fs::path profile = dir_.write("config/profile.yaml", "connection:\n  jitr:\n    org_id: o\n");
  std::string before = zorvik::read_file(profile).value();
  struct Case {
    HttpResponse response;
    std::string error;
  };
  std::vector<Case> cases = {
      {{500, "  upstream down \n"}, "jitr http 500: upstream down"},
      {{200, R"({"ok":false,"error":"fleet closed"})", "application/json"},
       R"(jitr api not ok: {"ok":false,"error":"fleet closed"})"},
      {{200, R"({"ok":true,"data":{"device_id":" ","pem_cert_chain":"x","mqtt_broker_url":""}})"},
       "jitr incomplete response"},
      {{200, R"({"ok":true,"data":{"device_id":"p","pem_cert_chain":"","mqtt_broker_url":""}})"},
       "jitr incomplete response"},
      {{200, R"({"ok":true,"data":{"pem_cert_chain":"x","mqtt_broker_url":""}})"}, "data: missing field `device_id`"},
      {{200, "not json"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.body);
    endpoint_.respond_with(c.response);
    ConnectionConfig conn;
    conn.jitr = jitr();
    auto st = apply_jitr_to_connection(conn, dir_ / "config", profile);
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().render(), c.error);
    }
    EXPECT_TRUE(conn.jitr);
    for (const char* f : {"device.crt", "enrollment-ca.pem", "metadata.json"}) EXPECT_FALSE(exists(f)) << f;
    EXPECT_EQ(zorvik::read_file(profile).value(), before);
  }
  EXPECT_EQ(endpoint_.requests().size(), cases.size());
}

TEST_F(JitrTest, MissingSettingsAreNamedInOrder) {
  struct Case {
    void (*clear)(JitrConnectionConfig&);
    std::string error;
  };
  // GCC 12 false positive (-Wrestrict) on the inlined std::string assignments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  std::vector<Case> cases = {
      {[](JitrConnectionConfig& j) { j.api_base_url = "  "; }, "connection.jitr.api_base_url is required"},
      {[](JitrConnectionConfig& j) { j.bootstrap_cert_path = ""; }, "connection.jitr.bootstrap_cert_path is required"},
      {[](JitrConnectionConfig& j) { j.bootstrap_key_path = ""; },
       "connection.jitr.bootstrap_key_path is required: the platform rejects a JITR request that does not prove "
       "possession of the bootstrap private key"},
      {[](JitrConnectionConfig& j) { j.fleet_id = "\t"; }, "connection.jitr.org_id and fleet_id are required"},
      {[](JitrConnectionConfig& j) {
         j.device_name = "";
         j.org_id = "";
       },
       "connection.jitr.org_id and fleet_id are required"},
      {[](JitrConnectionConfig& j) { j.device_name = " "; }, "connection.jitr.device_name is required"},
  };
#pragma GCC diagnostic pop
  for (const auto& c : cases) {
    JitrConnectionConfig j = jitr();
    c.clear(j);
    auto out = ensure_jitr_enrollment(j, certs());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().render(), c.error);
  }
  EXPECT_TRUE(endpoint_.requests().empty());
}

TEST_F(JitrTest, ACertificateWithLessThanADayLeftIsReEnrolledWithTheSameKey) {
  auto store = keystore::SoftwareKeyStore(certs());
  auto handle = store.create("device", keystore::KeyAlgorithm::ecdsa_p256).value();
  std::string key_before = zorvik::read_file(certs() / "device.key").value();
  std::string csr = zorvik::testing::make_csr(key_before, "lab-7").value();
  zorvik::write_file_atomic(certs() / "device.crt",
                            endpoint_.device_ca().sign_csr(csr, Validity::for_next(std::chrono::hours(23))).value())
      .value();

  auto out = ensure_jitr_enrollment(jitr(), certs());
  ASSERT_TRUE(out) << out.error().render();
  ASSERT_EQ(endpoint_.requests().size(), 1u);
  EXPECT_EQ(zorvik::read_file(certs() / "device.key").value(), key_before);
  auto spki = handle->public_key_der().value();
  EXPECT_EQ(endpoint_.last_csr_pubkey(), std::string(spki.begin(), spki.end()));
  auto leaf = parse_leaf_summary(out->cert_pem).value();
  EXPECT_GT(leaf.not_after - leaf.not_before, 2 * 86400);
}

TEST_F(JitrTest, AStoredIdentityIsReusedWithoutTheCloud) {
  auto store = keystore::SoftwareKeyStore(certs());
  store.create("device", keystore::KeyAlgorithm::ecdsa_p256).value();
  std::string csr = zorvik::testing::make_csr(zorvik::read_file(certs() / "device.key").value(), "cn-name").value();
  zorvik::write_file_atomic(certs() / "device.crt", endpoint_.device_ca().sign_csr(csr).value()).value();

  // Without metadata the common name is the device id.
  auto out = ensure_jitr_enrollment(jitr(), certs());
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->device_id, "cn-name");
  EXPECT_FALSE(out->ca_bundle);

  Metadata meta;
  meta.device_id = "from-meta";
  ASSERT_TRUE(write_metadata(certs() / "metadata.json", meta));
  zorvik::write_file_atomic(certs() / "ca.pem", endpoint_.device_ca().cert_pem()).value();
  out = ensure_jitr_enrollment(jitr(), certs());
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(out->device_id, "from-meta");
  EXPECT_EQ(out->ca_bundle, certs() / "ca.pem");
  EXPECT_TRUE(endpoint_.requests().empty());

  // Without a key file or a key in the store, the device enrols again.
  fs::remove(certs() / "device.key");
  out = ensure_jitr_enrollment(jitr(), certs());
  ASSERT_TRUE(out) << out.error().render();
  EXPECT_EQ(endpoint_.requests().size(), 1u);
  EXPECT_EQ(out->device_id, "lab-7");
}

TEST_F(JitrTest, ALeafOnlyChainWithABareBootstrapCertificateWritesNoBundle) {
  endpoint_.leaf_only_ = true;
  auto ck = bootstrap_ca_.issue_client("bootstrap-2").value();
  dir_.write("bootstrap/cert.pem", ck.cert_pem);
  dir_.write("bootstrap/key.pem", ck.key_pem);
  ConnectionConfig conn;
  conn.jitr = jitr();
  conn.jitr->cert_dir = " ";  // the configuration folder's "certs"
  ASSERT_TRUE(apply_jitr_to_connection(conn, dir_ / "config", std::nullopt));
  EXPECT_EQ(conn.cert_dir, (dir_ / "config/certs").string());
  EXPECT_TRUE(fs::exists(dir_ / "config/certs/device.crt"));
  EXPECT_FALSE(fs::exists(dir_ / "config/certs/enrollment-ca.pem"));
  EXPECT_EQ(conn.mqtt.tls.ca_cert_path, "");
}

TEST(JitrHelpers, IdempotencyKeyIsTheHeadOfTheDigest) {
  EXPECT_EQ(jitr_idempotency_key("o1", "f1", "d1"), "8a2ff6d53ecb56ecf5129a6b7096ba55");
}

TEST(JitrHelpers, SplitOffCaKeepsEverythingAfterTheFirstBlock) {
  TestCa ca = TestCa::create().value();
  auto ck = ca.issue_client("x").value();
  EXPECT_EQ(split_off_ca(ck.cert_pem + "\n" + ca.cert_pem()).value(), "\n" + ca.cert_pem());
  EXPECT_EQ(split_off_ca(ck.cert_pem).value(), "");
  auto bad = split_off_ca("garbage");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render().rfind("parse certificate chain: ", 0), 0u);
}

TEST(JitrProfile, AProfileThatCannotBeRewrittenOnlyWarns) {
  zorvik::testing::TempDir dir;
  fs::path profile = dir.write("profile.yaml", "connection:\n  mqtt: text\n");
  ConnectionConfig conn;
  conn.device_id = "d";
  auto st = persist_enrolled_connection(profile, conn);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), "connection.mqtt is not a mapping");
  fs::path none = dir.write("none.yaml", "name: x\n");
  EXPECT_EQ(persist_enrolled_connection(none, conn).error().render(), "profile has no `connection` mapping to update");
}

TEST_F(JitrTest, AFailedProfileRewriteKeepsTheEnrolledConnection) {
  fs::path profile = dir_.write("config/profile.yaml", "connection:\n  mqtt: text\n");
  ConnectionConfig conn;
  conn.jitr = jitr();
  ::testing::internal::CaptureStderr();
  auto st = apply_jitr_to_connection(conn, dir_ / "config", profile);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().render();
  EXPECT_NE(err.find("WARN could not persist JITR result into " + profile.string() +
                     ": connection.mqtt is not a mapping — the jitr block will run again on next start"),
            std::string::npos)
      << err;
  EXPECT_FALSE(conn.jitr);
  EXPECT_EQ(conn.device_id, "lab-7");
}

}  // namespace
