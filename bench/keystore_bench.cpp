// Device key costs: P-256 key generation plus a certificate request, and one
// TLS 1.3 handshake with client authentication, each signed through a key
// handle against the same done with a plain key file in OpenSSL.
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "keystore/device.hpp"
#include "keystore/signer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik_core::keystore;

// Key creation logs at info level on every iteration; keep the output to the results.
const bool quiet_log = [] {
  ::setenv("ZORVIK_LOG", "warn", 0);
  return zorvik::log::init_from_env().has_value();
}();

fs::path fresh_dir() {
  static std::atomic<int> n{0};
  fs::path d =
      fs::temp_directory_path() / ("zorvik-keystore-bench-" + std::to_string(::getpid())) / std::to_string(n++);
  fs::create_directories(d);
  return d;
}

X509_REQ* new_request(const char* cn) {
  X509_REQ* req = X509_REQ_new();
  X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return req;
}

void BM_KeygenAndCsr_KeyHandle(benchmark::State& state) {
  for (auto _ : state) {
    fs::path dir = fresh_dir();
    auto key = device::open_or_create(dir, Preference::software_only, std::nullopt);
    X509_REQ* req = new_request("bench-device");
    if (!key || !key->key_pair.sign_request(req)) state.SkipWithError("handle request failed");
    X509_REQ_free(req);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_KeygenAndCsr_KeyHandle)->Unit(benchmark::kMicrosecond);

void BM_KeygenAndCsr_PlainKeyFile(benchmark::State& state) {
  for (auto _ : state) {
    fs::path dir = fresh_dir();
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    (void)zorvik::write_file_atomic(dir / "device.key", std::string_view(data, static_cast<size_t>(n)), 0600);
    BIO_free(bio);
    X509_REQ* req = new_request("bench-device");
    X509_REQ_set_pubkey(req, pkey);
    if (X509_REQ_sign(req, pkey, EVP_sha256()) <= 0) state.SkipWithError("plain request failed");
    X509_REQ_free(req);
    EVP_PKEY_free(pkey);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_KeygenAndCsr_PlainKeyFile)->Unit(benchmark::kMicrosecond);

// A CA, a server certificate, and a client certificate for a software key
// that both variants use (one through its handle, one as a file).
struct Pki {
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = issue(ca_key, "Bench CA", nullptr);
  EVP_PKEY* server_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* server = issue(server_key, "localhost", ca);
  fs::path dir = fresh_dir();
  std::shared_ptr<KeyHandle> client_handle = SoftwareKeyStore(dir).create("device", KeyAlgorithm::ecdsa_p256).value();
  std::string client_pem;
  std::string ca_pem = pem(ca);

  Pki() {
    Bytes der = client_handle->public_key_der().value();
    const unsigned char* in = der.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size()));
    X509* c = issue(pub, "bench-device", ca);
    client_pem = pem(c);
    X509_free(c);
    EVP_PKEY_free(pub);
  }
  ~Pki() {
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
    fs::remove_all(dir);
  }

  X509* issue(EVP_PKEY* pub, const char* cn, X509* issuer) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, pub);
    X509_NAME_add_entry_by_NID(X509_get_subject_name(c), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(issuer ? issuer : c));
    if (!issuer) {
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(c, issuer ? ca_key : pub, EVP_sha256());
    return c;
  }
  static std::string pem(X509* c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  SSL_CTX* server_ctx() {
    SSL_CTX* s = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(s, server);
    SSL_CTX_use_PrivateKey(s, server_key);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(s), ca);
    SSL_CTX_set_verify(s, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_min_proto_version(s, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(s, 0);
    return s;
  }
};

bool one_handshake(SSL_CTX* server, SSL_CTX* client) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  bool server_ok = false;
  std::thread t([&] {
    SSL* s = SSL_new(server);
    SSL_set_fd(s, fds[1]);
    char b;
    server_ok = SSL_accept(s) == 1 && SSL_read(s, &b, 1) == 1;
    SSL_free(s);
    ::close(fds[1]);
  });
  SSL* c = SSL_new(client);
  SSL_set_fd(c, fds[0]);
  bool client_ok = SSL_connect(c) == 1 && SSL_write(c, "x", 1) == 1;
  if (!client_ok) ::shutdown(fds[0], SHUT_RDWR);
  t.join();
  SSL_free(c);
  ::close(fds[0]);
  return client_ok && server_ok;
}

void BM_TlsHandshake_KeyHandle(benchmark::State& state) {
  Pki pki;
  SSL_CTX* server = pki.server_ctx();
  auto client = hardware_client_config(pki.ca_pem, pki.client_pem, pki.client_handle);
  if (!client) {
    state.SkipWithError("client context failed");
    return;
  }
  SSL_CTX_set_min_proto_version(client->get(), TLS1_3_VERSION);
  for (auto _ : state)
    if (!one_handshake(server, client->get())) state.SkipWithError("handshake failed");
  SSL_CTX_free(server);
}
BENCHMARK(BM_TlsHandshake_KeyHandle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TlsHandshake_PlainKeyFile(benchmark::State& state) {
  Pki pki;
  SSL_CTX* server = pki.server_ctx();
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client), pki.ca);
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new_mem_buf(pki.client_pem.data(), static_cast<int>(pki.client_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  SSL_CTX_use_certificate(client, cert);
  X509_free(cert);
  if (SSL_CTX_use_PrivateKey_file(client, (pki.dir / "device.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    state.SkipWithError("key file failed");
    return;
  }
  for (auto _ : state)
    if (!one_handshake(server, client)) state.SkipWithError("handshake failed");
  SSL_CTX_free(client);
  SSL_CTX_free(server);
}
BENCHMARK(BM_TlsHandshake_PlainKeyFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
