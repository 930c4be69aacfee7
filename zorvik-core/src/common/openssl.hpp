#pragma once
// Owning pointers for OpenSSL objects and the text of OpenSSL's error queue.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace zorvik::ossl {

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;

inline void free_mem(void* p) {
  OPENSSL_free(p);
}
// Memory handed out by OpenSSL's allocator.
struct OsslMem {
  explicit OsslMem(void* p) : p_(p) {}
  ~OsslMem() { free_mem(p_); }
  OsslMem(const OsslMem&) = delete;
  OsslMem& operator=(const OsslMem&) = delete;
  void* p_;
};

// Drains the thread's OpenSSL error queue into one line; `fallback` when it is empty.
std::string last_error(std::string_view fallback = "unknown OpenSSL error");

// Contents of a memory BIO.
std::string bio_text(BIO* bio);

}  // namespace zorvik::ossl
