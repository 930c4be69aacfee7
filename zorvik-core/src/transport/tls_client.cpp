#include "transport/tls_client.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

#include "common/openssl.hpp"

namespace zorvik_core::transport {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace ossl = zorvik::ossl;
using zorvik::Error;
using zorvik::Result;
using zorvik::Status;

namespace {

std::string openssl_reason() {
  using namespace zorvik::ossl;
  return take_error(Queued::oldest, Form::reason);
}

Status add_ca_certificates(SSL_CTX* ctx, const std::string& pem) {
  ossl::BioPtr bio = ossl::memory_bio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (;;) {
    ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1)
      return zorvik::fail("add a broker CA certificate: " + openssl_reason());
    ++added;
  }
  ERR_clear_error();  // the end of the PEM data reads as an error
  if (added == 0) return zorvik::fail("the broker CA bundle contained no certificates");
  return {};
}

Status use_client_identity(SSL_CTX* ctx, const TlsOptions& tls) {
  ossl::BioPtr bio = ossl::memory_bio(tls.client_cert_chain_pem);
  ossl::X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return zorvik::fail("the client certificate file contained no certificates");
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return zorvik::fail("use client certificate: " + openssl_reason());
  SSL_CTX_clear_chain_certs(ctx);
  for (;;) {
    X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!extra) break;
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return zorvik::fail("add client chain certificate: " + openssl_reason());
    }
  }
  ERR_clear_error();

  ossl::PkeyPtr owned;
  EVP_PKEY* key = tls.client_key.get();
  if (!key) {
    ossl::BioPtr kbio = ossl::memory_bio(tls.client_key_pem);
    owned.reset(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
    if (!owned) return zorvik::fail("parse client key: " + openssl_reason());
    key = owned.get();
  }
  if (X509_check_private_key(leaf.get(), key) != 1) {
    ERR_clear_error();
    return zorvik::fail("the client key does not match the client certificate");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1) return zorvik::fail("use client key: " + openssl_reason());
  return {};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsOptions& tls) {
  if (tls.ssl_context) {
    SSL_CTX_up_ref(tls.ssl_context.get());
    return std::make_shared<ssl::context>(tls.ssl_context.get());
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (tls.ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(native) != 1)
      return zorvik::fail("load the system's trusted roots: " + openssl_reason());
  } else {
    ZV_TRY(add_ca_certificates(native, tls.ca_pem));
  }
  bool has_key = tls.client_key || !tls.client_key_pem.empty();
  if (!tls.client_cert_chain_pem.empty() || has_key) {
    if (tls.client_cert_chain_pem.empty() || !has_key)
      return zorvik::fail("a client certificate and its key must be given together");
    ZV_TRY(use_client_identity(native, tls));
  }
  return ctx;
}

Status prepare_tls_session(ssl_st* ssl, const std::string& host) {
  boost::system::error_code ec;
  (void)net::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return zorvik::fail("set the broker address to verify");
  } else {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return zorvik::fail("set the TLS server name");
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) return zorvik::fail("set the broker name to verify");
  }
  return {};
}

Error tls_handshake_error(std::error_code ec, ssl_st* ssl) {
  long verify = SSL_get_verify_result(ssl);
  Error e = Error::from_code("TLS handshake", ec);
  if (verify != X509_V_OK)
    e.caused_by(fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
  return e;
}

}  // namespace zorvik_core::transport
