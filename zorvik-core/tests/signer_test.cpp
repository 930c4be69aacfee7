// Certificate requests and TLS handshakes signed through a key handle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/openssl.hpp"
#include "identity_test_support.hpp"
#include "keystore/signer.hpp"
#include "testing/mosquitto_broker.hpp"

namespace {

using namespace identity_test;
using zorvik::testing::TempDir;

std::string csr_pem(X509_REQ* req) {
  return bio_string([&](BIO* b) { PEM_write_bio_X509_REQ(b, req); });
}

std::string spki_pem(const KeyHandle& h) {
  EVP_PKEY* pub = public_of(h);
  std::string out = bio_string([&](BIO* b) { PEM_write_bio_PUBKEY(b, pub); });
  EVP_PKEY_free(pub);
  return out;
}

zorvik::testing::ProcessResult openssl_req(const std::string& flag, const std::string& path) {
  zorvik::testing::RunOptions o;
  o.args = {"/usr/bin/openssl", "req", flag, "-noout", "-in", path};
  return zorvik::testing::run_process(o);
}

zorvik::Result<std::string> make_request(const std::shared_ptr<KeyHandle>& handle, const std::string& cn) {
  auto signer = ZV_TRY(CsrSigner::create(handle));
  CsrKeyPair kp = ZV_TRY(std::move(signer).into_key_pair());
  X509_REQ* req = X509_REQ_new();
  X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  auto st = kp.sign_request(req);
  std::string pem = st ? csr_pem(req) : std::string();
  X509_REQ_free(req);
  if (!st) return std::unexpected(st.error());
  return pem;
}

TEST(CsrSigner, RequestVerifiesWithOpensslAndCarriesTheHandlesKey) {
  for (auto alg : {KeyAlgorithm::ecdsa_p256, KeyAlgorithm::rsa_2048}) {
    SCOPED_TRACE(std::string(to_string(alg)));
    auto handle = std::make_shared<MemoryKeyHandle>(alg);
    auto pem = make_request(handle, "lab-7");
    ASSERT_TRUE(pem.has_value()) << pem.error().render();
    EXPECT_EQ(handle->signs.load(), 1);  // the request was signed by the handle, not by a key file

    TempDir dir;
    auto path = dir.write("req.pem", *pem);
    auto verify = openssl_req("-verify", path.string());
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE((verify.out + verify.err).find("verif"), std::string::npos);
    auto pub = openssl_req("-pubkey", path.string());
    EXPECT_EQ(pub.out, spki_pem(*handle));
    auto subject = openssl_req("-subject", path.string());
    EXPECT_NE(subject.out.find("CN = lab-7"), std::string::npos) << subject.out;
  }
}

TEST(CsrSigner, KeepsTheRawPublicKeyAndAlgorithm) {
  auto ec = std::make_shared<MemoryKeyHandle>();
  auto signer = CsrSigner::create(ec).value();
  EXPECT_EQ(signer.algorithm(), CsrAlgorithm::ecdsa_p256_sha256);
  ASSERT_EQ(signer.public_key().size(), 65u);  // uncompressed P-256 point
  EXPECT_EQ(signer.public_key()[0], 0x04);
  auto rsa = std::make_shared<MemoryKeyHandle>(KeyAlgorithm::rsa_2048);
  EXPECT_EQ(CsrSigner::create(rsa).value().algorithm(), CsrAlgorithm::rsa_pkcs1_sha256);
}

TEST(CsrSigner, RefusedSignatureFailsTheRequestAndIsLogged) {
  LogCapture log;
  auto handle = std::make_shared<MemoryKeyHandle>();
  handle->refuse = true;
  auto pem = make_request(handle, "lab-7");
  ASSERT_FALSE(pem.has_value());
  EXPECT_NE(pem.error().render().find("the key store failed to sign the CSR"), std::string::npos)
      << pem.error().render();
  EXPECT_NE(
      log.text().find("ERROR zorvik_core::keystore::signer: the key store failed to sign the CSR err=token removed"),
      std::string::npos)
      << log.text();
}

TEST(HardwareSigningKey, ChoosesOnlyTheKeysSingleScheme) {
  struct Case {
    KeyAlgorithm alg;
    std::vector<uint16_t> offered;
    std::optional<uint16_t> chosen;
  };
  const Case cases[] = {
      {KeyAlgorithm::ecdsa_p256, {0x0401, 0x0804, 0x0501}, std::nullopt},
      {KeyAlgorithm::ecdsa_p256, {0x0804, 0x0403}, ECDSA_NISTP256_SHA256},
      {KeyAlgorithm::rsa_2048, {0x0403, 0x0804, 0x0401}, RSA_PKCS1_SHA256},
      {KeyAlgorithm::rsa_2048, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    HardwareSigningKey key(std::make_shared<MemoryKeyHandle>(c.alg));
    auto signer = key.choose_scheme(c.offered);
    ASSERT_EQ(signer.has_value(), c.chosen.has_value());
    if (signer) {
      EXPECT_EQ(signer->scheme(), *c.chosen);
      EXPECT_EQ(signer->describe().find("BEGIN"), std::string::npos);
    }
    EXPECT_EQ(key.algorithm(), c.alg == KeyAlgorithm::rsa_2048 ? SignatureAlgorithm::rsa : SignatureAlgorithm::ecdsa);
  }
}

TEST(HardwareSigner, ReportsARefusalAsSigningFailure) {
  auto handle = std::make_shared<MemoryKeyHandle>();
  handle->refuse = true;
  auto r = HardwareSigner(handle, ECDSA_NISTP256_SHA256).sign(ByteView());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "hardware key signing failed: token removed");
}

struct Pki {
  EVP_PKEY* ca_key = new_p256();
  X509* ca = make_cert(ca_key, "Test CA", nullptr, ca_key, true);
  EVP_PKEY* server_key = new_p256();
  X509* server = make_cert(server_key, "localhost", ca, ca_key, false);
  ~Pki() {
    X509_free(server);
    EVP_PKEY_free(server_key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
  // A client certificate for the handle's key, issued by the CA.
  std::string client_chain(const KeyHandle& h, const std::string& cn) {
    EVP_PKEY* pub = public_of(h);
    X509* c = make_cert(pub, cn, ca, ca_key, false);
    std::string pem = pem_of(c);
    X509_free(c);
    EVP_PKEY_free(pub);
    return pem;
  }
};

TEST(DeviceCertResolver, ServesEveryCertificateBlockInOrder) {
  Pki pki;
  auto handle = std::make_shared<MemoryKeyHandle>();
  std::string key_block = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::string leaf = pki.client_chain(*handle, "dev");
  auto one = DeviceCertResolver::create(key_block + leaf, handle);
  ASSERT_TRUE(one.has_value()) << one.error().render();
  EXPECT_EQ(one->certified().chain.size(), 1u);
  EXPECT_TRUE(one->has_certs());
  EXPECT_EQ(one->resolve({}, {}).get(), one->resolve({}, std::vector<uint16_t>{0x0401}).get());

  auto two = DeviceCertResolver::create(leaf + pem_of(pki.ca), handle);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->certified().chain.size(), 2u);

  auto none = DeviceCertResolver::create(key_block, handle);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().render(), "the device certificate file contained no certificates");

  auto bad =
      DeviceCertResolver::create("-----BEGIN CERTIFICATE-----\n!!notbase64\n-----END CERTIFICATE-----\n", handle);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parse the device certificate chain");
}

// Runs one handshake over a socket pair: an OpenSSL server that requires a
// client certificate from the test CA, against a client configured with the handle.
struct HandshakeResult {
  bool client_ok = false;
  bool server_ok = false;
  std::string peer_cn;
  std::string client_error;
  int version = 0;
};

HandshakeResult handshake(Pki& pki, const std::shared_ptr<KeyHandle>& handle, int version) {
  HandshakeResult out;
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, pki.server);
  SSL_CTX_use_PrivateKey(sctx, pki.server_key);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(sctx), pki.ca);
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_min_proto_version(sctx, version);
  SSL_CTX_set_max_proto_version(sctx, version);

  auto cctx = hardware_client_config(pem_of(pki.ca), pki.client_chain(*handle, "device-42"), handle);
  EXPECT_TRUE(cctx.has_value()) << cctx.error().render();
  if (!cctx) return out;
  SSL_CTX_set_max_proto_version(cctx->get(), version);

  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread server([&] {
    SSL* s = SSL_new(sctx);
    SSL_set_fd(s, fds[1]);
    out.server_ok = SSL_accept(s) == 1;
    if (out.server_ok) {
      // TLS 1.3 checks the client's certificate after the client finished; read to see the verdict.
      char b;
      out.server_ok = SSL_read(s, &b, 1) == 1;
      if (X509* peer = SSL_get1_peer_certificate(s)) {
        char cn[64] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        out.peer_cn = cn;
        X509_free(peer);
      }
    }
    SSL_free(s);
    ::close(fds[1]);
  });
  SSL* c = SSL_new(cctx->get());
  SSL_set_fd(c, fds[0]);
  out.client_ok = SSL_connect(c) == 1 && SSL_write(c, "x", 1) == 1;
  if (!out.client_ok) {
    char buf[256];
    ERR_error_string_n(ERR_peek_error(), buf, sizeof buf);
    out.client_error = buf;
    ::shutdown(fds[0], SHUT_RDWR);
  }
  out.version = SSL_version(c);
  server.join();
  SSL_free(c);
  ::close(fds[0]);
  SSL_CTX_free(sctx);
  ERR_clear_error();
  return out;
}

TEST(DeviceCertResolver, SignsTlsHandshakesThroughTheHandle) {
  Pki pki;
  struct Case {
    KeyAlgorithm alg;
    int version;
  };
  // RSA keys sign PKCS#1 v1.5 only, which TLS 1.3 does not allow for handshakes.
  for (auto c : {Case{KeyAlgorithm::ecdsa_p256, TLS1_3_VERSION}, Case{KeyAlgorithm::ecdsa_p256, TLS1_2_VERSION},
                 Case{KeyAlgorithm::rsa_2048, TLS1_2_VERSION}}) {
    SCOPED_TRACE(fmt::format("{} version {:x}", to_string(c.alg), c.version));
    auto handle = std::make_shared<MemoryKeyHandle>(c.alg);
    auto r = handshake(pki, handle, c.version);
    EXPECT_TRUE(r.client_ok) << r.client_error;
    EXPECT_TRUE(r.server_ok);
    EXPECT_EQ(r.peer_cn, "device-42");
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(handle->signs.load(), 1);
  }
}

TEST(DeviceCertResolver, RefusingHandleFailsTheHandshake) {
  Pki pki;
  auto handle = std::make_shared<MemoryKeyHandle>();
  handle->refuse = true;
  auto r = handshake(pki, handle, TLS1_3_VERSION);
  EXPECT_FALSE(r.client_ok);
  EXPECT_FALSE(r.server_ok);
  EXPECT_GE(handle->signs.load(), 1);
}

namespace broker_test {

using zorvik::testing::MosquittoBroker;
using zorvik::testing::MqttListenerKind;

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A device key in the "hardware" (an in-memory handle) enrols through a
// certificate request, then authenticates to a broker that requires client
// certificates, over TLS 1.3, with CertificateVerify signed by the handle.
TEST(DeviceCertResolver, Tls13HandshakeWithMosquittoRequiringCertificates) {
  auto broker = MosquittoBroker::start({.listeners = {{.kind = MqttListenerKind::tls, .require_certificate = true}}});
  ASSERT_TRUE(broker.has_value()) << broker.error().render();
  auto handle = std::make_shared<MemoryKeyHandle>();
  auto csr = make_request(handle, "device-42");
  ASSERT_TRUE(csr.has_value()) << csr.error().render();
  auto cert = (*broker)->ca().sign_csr(*csr);
  ASSERT_TRUE(cert.has_value()) << cert.error().render();
  auto ca = zorvik::read_file((*broker)->ca_cert_path()).value();

  auto ctx = hardware_client_config(ca, *cert + (*broker)->ca().leaf_chain_pem(), handle);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().render();
  SSL_CTX_set_min_proto_version(ctx->get(), TLS1_3_VERSION);
  int fd = connect_loopback((*broker)->port(MqttListenerKind::tls));
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx->get());
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1) << zorvik::ossl::last_error();
  EXPECT_EQ(SSL_version(ssl), TLS1_3_VERSION);
  EXPECT_EQ(handle->signs.load(), 2);  // the request, then CertificateVerify

  // MQTT CONNECT (3.1.1, clean session, client id "dev"): a CONNACK shows the
  // broker accepted the certificate after the handshake.
  const unsigned char connect[] = {0x10, 15, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60, 0, 3, 'd', 'e', 'v'};
  ASSERT_EQ(SSL_write(ssl, connect, sizeof connect), static_cast<int>(sizeof connect));
  unsigned char connack[4] = {};
  ASSERT_EQ(SSL_read(ssl, connack, sizeof connack), 4);
  EXPECT_EQ(connack[0], 0x20);
  EXPECT_EQ(connack[3], 0x00);  // accepted
  SSL_free(ssl);
  ::close(fd);
}

TEST(DeviceCertResolver, BrokerRejectsAClientWithoutTheHandlesSignature) {
  auto broker = MosquittoBroker::start({.listeners = {{.kind = MqttListenerKind::tls, .require_certificate = true}}});
  ASSERT_TRUE(broker.has_value()) << broker.error().render();
  auto handle = std::make_shared<MemoryKeyHandle>();
  auto cert = (*broker)->ca().sign_csr(make_request(handle, "device-42").value()).value();
  handle->refuse = true;
  auto ctx = hardware_client_config(zorvik::read_file((*broker)->ca_cert_path()).value(), cert, handle).value();
  int fd = connect_loopback((*broker)->port(MqttListenerKind::tls));
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  EXPECT_NE(SSL_connect(ssl), 1);
  EXPECT_NE(zorvik::ossl::last_error().find("hardware key signing failed: token removed"), std::string::npos);
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace broker_test

}  // namespace
