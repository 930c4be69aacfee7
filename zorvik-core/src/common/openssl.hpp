#pragma once
// Owning pointers for OpenSSL objects and the text of OpenSSL's error queue.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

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

// OpenSSL's full text of one error code ("error:<code>:<library>::<reason>").
std::string error_string(unsigned long code);

// One error of the thread's queue as text, then the queue is cleared;
// `fallback` when the queue is empty.
enum class Queued { oldest, newest };
enum class Form { full, reason };
std::string take_error(Queued which, Form form, std::string_view fallback = "unknown OpenSSL error");

// A read-only memory BIO over `bytes`, which must outlive it.
BioPtr memory_bio(std::string_view bytes);

// Contents of a memory BIO.
std::string bio_text(BIO* bio);

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};

// Every PEM block of `pem`, in order. None when a block does not decode; the
// thread's OpenSSL error queue then says why.
std::optional<std::vector<PemBlock>> pem_blocks(std::string_view pem);

}  // namespace zorvik::ossl
