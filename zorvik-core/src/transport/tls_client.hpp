#pragma once
// The client side of TLS for the network streams (MQTT over TLS, WebSocket):
// the context with the trust a caller asks for, and the per-connection name
// checks. Verification of the server is always on.

#include <memory>
#include <string>
#include <system_error>

#include "common/error.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct evp_pkey_st;

namespace boost::asio::ssl {
class context;
}

namespace zorvik_core::transport {

// TLS client settings: the server is verified against `ca_pem` when given,
// else the system's trusted roots.
struct TlsOptions {
  std::string ca_pem;                 // PEM certificates trusted for the server
  std::string client_cert_chain_pem;  // leaf first; empty for no client identity
  std::string client_key_pem;         // key of the leaf, or use `client_key`
  // A key whose signing may be done elsewhere (a key store); used instead of
  // `client_key_pem` when set.
  std::shared_ptr<evp_pkey_st> client_key;
  // A fully configured context used as is instead of the fields above.
  std::shared_ptr<ssl_ctx_st> ssl_context;
  // Name checked against the server's certificate; the URL's host when empty.
  std::string server_name;
};

// The context for `tls`; bad PEM or a key not matching the certificate fail here.
zorvik::Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const TlsOptions& tls);

// Sets the server name (SNI) and the name or address the certificate must
// match: a host name is sent and checked without partial wildcards, an
// address is checked and not sent.
zorvik::Status prepare_tls_session(ssl_st* ssl, const std::string& host);

// A failed handshake, with the certificate verification result when that was the cause.
zorvik::Error tls_handshake_error(std::error_code ec, ssl_st* ssl);

}  // namespace zorvik_core::transport
