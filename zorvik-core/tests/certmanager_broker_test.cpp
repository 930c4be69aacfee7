// Certificate renewal over the MQTT transport against mosquitto with mutual
// TLS: a responder client signs the device's request with a test CA, the
// files are replaced, and the device reconnects with the new certificate.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <mutex>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "enrollment/certmanager.hpp"
#include "enrollment/metadata.hpp"
#include "keystore/key_store.hpp"
#include "mqtt_transport_support.hpp"
#include "testing/env.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/test_pki.hpp"
#include "transport/guarded_transport.hpp"
#include "transport/transport_factory.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = zorvik_core::transport;
using namespace std::chrono_literals;
using namespace zorvik_core;
using namespace zorvik_core::certmanager;
using tr::testing::broker_subacked;
using zorvik::testing::eventually;
using zorvik::testing::MosquittoBroker;
using zorvik::testing::MqttListenerKind;
using zorvik::testing::TestCa;

// Subject entries of a certificate request as "short name=value", and its public key (DER).
std::pair<std::vector<std::string>, std::string> csr_subject_and_key(const std::string& csr_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())),
                                                BIO_free);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr),
                                                          X509_REQ_free);
  if (!req) return {};
  std::vector<std::string> subject;
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    subject.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)))) + "=" +
                      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                  static_cast<std::size_t>(ASN1_STRING_length(v))));
  }
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(X509_REQ_get0_pubkey(req.get()), &der);
  std::string key(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(n, 0)));
  OPENSSL_free(der);
  return {subject, key};
}

std::size_t occurrences(const std::string& text, const std::string& needle, std::size_t from = 0) {
  std::size_t n = 0;
  for (auto pos = text.find(needle, from); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The cloud's side of renewal: a client of its own that answers each request
// on the renew topic with a certificate signed by `ca`.
class Responder {
 public:
  Responder(const MosquittoBroker& broker, const TestCa& ca, const std::string& platform_id)
      : ca_(ca),
        transport_(tr::testing::make_transport(broker.url(MqttListenerKind::tls), "cloud-responder",
                                               tr::testing::broker_tls(broker))) {
    std::string answer_topic = renewed_topic(platform_id);
    auto handler = tr::make_message_handler([this, answer_topic](std::string_view, std::string_view csr) {
      auto signed_pem = ca_.sign_csr(std::string(csr));
      if (!signed_pem) return;
      zorvik::Json answer = {{"cert_id", "c-2"},
                             {"serial", "s-2"},
                             {"pem_cert_chain", *signed_pem},
                             {"not_after", "2031-01-01T00:00:00Z"}};
      {
        std::lock_guard l(mu_);
        csrs_.emplace_back(csr);
        chain_ = *signed_pem;
      }
      (void)transport_.publish(answer_topic, answer.dump());
    });
    transport_.subscribe(renew_topic(platform_id), handler).value();
    transport_.connect().value();
  }
  ~Responder() { (void)transport_.close(); }

  std::vector<std::string> csrs() const {
    std::lock_guard l(mu_);
    return csrs_;
  }
  std::string chain() const {
    std::lock_guard l(mu_);
    return chain_;
  }

 private:
  const TestCa& ca_;
  tr::MqttTransport transport_;
  mutable std::mutex mu_;
  std::vector<std::string> csrs_;
  std::string chain_;
};

// The device starts with a certificate of an old root that the broker trusts
// until the renewal; the renewed one comes from the broker's own root. Once
// the broker trusts the new root alone, only a device presenting the renewed
// certificate gets in.
TEST(RenewalOverMosquitto, RenewedCertificateIsInstalledAndPresentedOnReconnect) {
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_KEY_PREFERENCE", "software_only").unset("ZORVIK_CERT_RENEW_FORCE");
  zorvik::testing::TempDir dir;
  const fs::path certs = dir / "certs";
  auto old_root = TestCa::create("Old Device Root").value();
  auto new_root = TestCa::create("Device Root").value();

  zorvik::testing::BrokerOptions options;
  options.listeners = {{MqttListenerKind::tls, /*require_certificate=*/true, /*use_identity_as_username=*/true}};
  options.ca = new_root;
  auto started = MosquittoBroker::start(options);
  ASSERT_TRUE(started) << started.error().render();
  auto& broker = **started;
  ASSERT_TRUE(zorvik::testing::write_pem(broker.ca_cert_path(), new_root.cert_pem() + old_root.cert_pem()));
  ASSERT_TRUE(broker.restart());

  // The device: a software key and a certificate from the old root, due within the renewal window.
  auto key = keystore::SoftwareKeyStore(certs).create("device", keystore::KeyAlgorithm::ecdsa_p256).value();
  const std::string key_pem = zorvik::read_file(certs / "device.key").value();
  const std::string old_crt =
      old_root.sign_csr(zorvik::testing::make_csr(key_pem, "lab-7").value(), zorvik::testing::Validity::for_next(240h))
          .value();
  ASSERT_TRUE(zorvik::testing::write_pem(certs / "device.crt", old_crt));
  ASSERT_TRUE(zorvik::testing::write_pem(dir / "old" / "device.crt", old_crt));
  ASSERT_TRUE(zorvik::testing::write_pem(dir / "old" / "device.key", key_pem, 0600));
  ASSERT_TRUE(zorvik::testing::write_pem(certs / "broker-ca.pem", new_root.cert_pem()));

  ConnectionConfig connection;
  connection.transport = "mqtt";
  connection.server_url = broker.url(MqttListenerKind::tls);
  connection.device_id = "lab-7";
  connection.cert_dir = certs.string();
  connection.mqtt.keep_alive = 60s;
  connection.mqtt.tls.ca_cert_path = (certs / "broker-ca.pem").string();
  connection.mqtt.tls.client_cert_path = (certs / "device.crt").string();
  connection.mqtt.tls.client_key_path = (certs / "device.key").string();
  connection.cert_renewal.enabled = true;
  connection.cert_renewal.renew_window_days = 30;
  connection.cert_renewal.check_interval = 1h;
  connection.cert_renewal.renew_timeout = 60s;

  auto built = tr::build_transport(connection, 0);
  ASSERT_TRUE(built) << built.error().render();
  std::shared_ptr<tr::Transport> inner(std::move(*built));
  auto guarded = std::make_shared<tr::GuardedTransport>(tr::GuardedTransport(inner, 0).with_root_topic("zorvik/lab-7"));
  const std::string device_login = " as lab-7 (p2, c1, k60, u'lab-7')";
  ASSERT_TRUE(guarded->connect());
  ASSERT_TRUE(eventually([&] { return guarded->is_connected(); }, 30s)) << broker.log();
  ASSERT_TRUE(eventually([&] { return occurrences(broker.log(), device_login) >= 1; }, 30s)) << broker.log();
  ASSERT_EQ(occurrences(broker.log(), device_login), 1u) << broker.log();

  Responder responder(broker, new_root, "lab-7");
  ASSERT_TRUE(broker_subacked(broker, "cloud-responder"));

  auto manager = CertManager::from_connection(connection, {}, guarded);
  ASSERT_TRUE(manager);
  manager->set_publish_gate(guarded->publish_gate());
  ASSERT_TRUE(manager->start());
  ASSERT_TRUE(eventually([&] { return zorvik::read_file(certs / "device.crt").value_or("") != old_crt; }, 60s));
  // The reload closes the session and opens a new one with the new pair.
  ASSERT_TRUE(eventually([&] { return occurrences(broker.log(), device_login) >= 2 && guarded->is_connected(); }, 30s))
      << broker.log();
  manager->stop();

  // The request: the subject is the current common name alone, the key the device's own.
  auto csrs = responder.csrs();
  ASSERT_EQ(csrs.size(), 1u);
  auto [subject, request_key] = csr_subject_and_key(csrs[0]);
  EXPECT_EQ(subject, std::vector<std::string>{"CN=lab-7"});
  auto device_key = key->public_key_der().value();
  EXPECT_EQ(request_key, std::string(device_key.begin(), device_key.end()));

  // The files: the chain as sent, the same key, the answer's identity in the metadata.
  EXPECT_EQ(zorvik::read_file(certs / "device.crt").value(), responder.chain());
  EXPECT_EQ(zorvik::read_file(certs / "device.key").value(), key_pem);
  auto meta = enrollment::load_metadata(certs / "metadata.json").value();
  EXPECT_EQ(meta.serial, "s-2");
  EXPECT_EQ(meta.cert_id, "c-2");

  // The broker now trusts the new root alone: the device gets back in, a
  // client with the old certificate does not.
  ASSERT_TRUE(zorvik::testing::write_pem(broker.ca_cert_path(), new_root.cert_pem()));
  std::size_t from = broker.log().size();
  ASSERT_TRUE(broker.restart());
  EXPECT_TRUE(eventually([&] { return occurrences(broker.log(), device_login, from) >= 1; }, 30s)) << broker.log();

  TlsConnectionConfig old_tls = connection.mqtt.tls;
  old_tls.client_cert_path = (dir / "old" / "device.crt").string();
  old_tls.client_key_path = (dir / "old" / "device.key").string();
  auto old_device = tr::testing::make_transport(broker.url(MqttListenerKind::tls), "old-device", old_tls);
  from = broker.log().size();
  ASSERT_TRUE(old_device.connect());
  EXPECT_TRUE(broker.wait_for_log("certificate verify failed", 30s, from)) << broker.log().substr(from);
  EXPECT_FALSE(old_device.is_connected());
  EXPECT_EQ(broker.log().find("as old-device", from), std::string::npos);
  (void)old_device.close();
  (void)guarded->close();
}

}  // namespace
