#pragma once
// Signing side for tests: the build's test key pair (made in the build
// folder when the build is configured) signs authorization statements, and
// `envelope` wraps one as the `_lumbra` member a request carries.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/json.hpp"

namespace nodes_testing {

// The public key text compiled into the plug-ins of this build.
inline std::string_view execution_key_text() {
  return ZORVIK_TEST_EXECUTION_KEY;
}

// Ed25519 signature of `message` with the build's test private key, or with
// the private key in PEM file `pem_path` when given.
inline std::string sign_ed25519(std::string_view message,
                                const std::string& pem_path = ZORVIK_TEST_EXECUTION_PRIVATE_KEY) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(pem_path.c_str(), "r"), &std::fclose);
  if (!f) throw std::runtime_error("no test execution key at " + pem_path);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw std::runtime_error("test execution key unusable");
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("signing failed");
  sig.resize(len);
  return sig;
}

// {"payload": base64url(statement text), "signature": base64url(signature)}.
inline zorvik::Json envelope_for(std::string_view statement_text, const std::string& signature) {
  return zorvik::Json{{"payload", zorvik::base64url_encode(statement_text)},
                      {"signature", zorvik::base64url_encode(signature)}};
}

// The `_lumbra` member for `statement`, signed with the test key.
inline zorvik::Json signed_envelope(const zorvik::Json& statement) {
  const std::string text = statement.dump();
  return envelope_for(text, sign_ed25519(text));
}

// A statement valid for `window` seconds from `now` (issued now).
inline zorvik::Json statement(std::string_view domain, std::string_view op, const zorvik::Json& arguments,
                              std::string_view request_id, std::string_view binding_id, std::uint64_t now,
                              std::string_view client_session = std::string(64, 'a'), std::uint64_t window = 60) {
  return zorvik::Json{{"schema", 1},
                      {"domain", domain},
                      {"op", op},
                      {"arguments", arguments},
                      {"request_id", request_id},
                      {"binding_id", binding_id},
                      {"issued_at", now},
                      {"expires_at", now + window},
                      {"client_session", client_session}};
}

}  // namespace nodes_testing
