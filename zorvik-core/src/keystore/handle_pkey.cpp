// A small OpenSSL 3 provider, loaded into a library context of its own, that
// offers "EC" and "RSA" key management plus one signature operation. Its keys
// carry a shared KeyHandle; signing hands the whole to-be-signed message to the
// handle. Keeping the provider out of the default library context means no
// ordinary key generation or parsing ever picks it up; OpenSSL reaches it only
// through keys made by make_handle_pkey.
#include "keystore/handle_pkey.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"

namespace zorvik_core::keystore {
namespace {

using namespace zorvik::ossl;

constexpr const char* kProviderName = "zorvik-keyhandle";
constexpr const char* kSignatureName = "ZORVIK-KEYHANDLE-SIGNATURE";
constexpr const char* kHandleParam = "zorvik-key-handle";
constexpr const char* kPurposeParam = "zorvik-key-purpose";

struct KeyData {
  const char* type;                   // "EC" or "RSA"
  std::shared_ptr<KeyHandle> handle;  // none for a public key imported for comparison
  PkeyPtr pub;                        // the public half, in the default library context
  SignPurpose purpose = SignPurpose::tls;
};

struct SigCtx {
  KeyData* key = nullptr;
};

void raise(const std::string& text) {
  ERR_new();
  ERR_set_debug(__FILE__, __LINE__, "zorvik_keyhandle");
  ERR_set_error(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", text.c_str());
}

// ---- key management ----

void* km_new_ec(void*) {
  return new KeyData{"EC", nullptr, nullptr};
}
void* km_new_rsa(void*) {
  return new KeyData{"RSA", nullptr, nullptr};
}
void km_free(void* kd) {
  delete static_cast<KeyData*>(kd);
}

int km_has(const void* kdv, int selection) {
  auto* kd = static_cast<const KeyData*>(kdv);
  if (!kd) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !kd->handle) return 0;
  if ((selection & (OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS)) && !kd->pub) return 0;
  return 1;
}

int km_import(void* kdv, int, const OSSL_PARAM params[]) {
  auto* kd = static_cast<KeyData*>(kdv);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, kHandleParam)) {
    std::shared_ptr<KeyHandle>* source = nullptr;
    if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size != sizeof source) return 0;
    std::memcpy(&source, p->data, sizeof source);
    kd->handle = *source;
    if (const OSSL_PARAM* q = OSSL_PARAM_locate_const(params, kPurposeParam)) {
      int purpose = 0;
      if (OSSL_PARAM_get_int(q, &purpose)) kd->purpose = static_cast<SignPurpose>(purpose);
    }
    auto der = kd->handle->public_key_der();
    if (!der) {
      raise(der.error().render());
      return 0;
    }
    const unsigned char* in = der->data();
    kd->pub.reset(d2i_PUBKEY(nullptr, &in, static_cast<long>(der->size())));
    return kd->pub && EVP_PKEY_is_a(kd->pub.get(), kd->type) ? 1 : 0;
  }
  // A public key handed over by OpenSSL when it compares keys.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, kd->type, nullptr));
  EVP_PKEY* pub = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pub, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1)
    return 0;
  kd->pub.reset(pub);
  return 1;
}

const OSSL_PARAM* km_ec_types(int) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_octet_string(kHandleParam, nullptr, 0),
      OSSL_PARAM_int(kPurposeParam, nullptr),
      OSSL_PARAM_END,
  };
  return types;
}

const OSSL_PARAM* km_rsa_types(int) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_octet_string(kHandleParam, nullptr, 0),
      OSSL_PARAM_int(kPurposeParam, nullptr),
      OSSL_PARAM_END,
  };
  return types;
}

// Only the public half ever leaves.
int km_export(void* kdv, int, OSSL_CALLBACK* cb, void* cbarg) {
  auto* kd = static_cast<KeyData*>(kdv);
  if (!kd || !kd->pub) return 0;
  OSSL_PARAM* params = nullptr;
  if (EVP_PKEY_todata(kd->pub.get(), EVP_PKEY_PUBLIC_KEY, &params) != 1) return 0;
  int ok = cb(params, cbarg);
  OSSL_PARAM_free(params);
  return ok;
}

// Sizes, group, default digest and public parts are those of the public half.
int km_get_params(void* kdv, OSSL_PARAM params[]) {
  auto* kd = static_cast<KeyData*>(kdv);
  if (!kd || !kd->pub) return 0;
  return EVP_PKEY_get_params(kd->pub.get(), params);
}

const OSSL_PARAM* km_gettable_params(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

int km_match(const void* a, const void* b, int) {
  auto* ka = static_cast<const KeyData*>(a);
  auto* kb = static_cast<const KeyData*>(b);
  return ka && kb && ka->pub && kb->pub && EVP_PKEY_eq(ka->pub.get(), kb->pub.get()) == 1;
}

const char* km_operation_name(int operation) {
  return operation == OSSL_OP_SIGNATURE ? kSignatureName : nullptr;
}

template <auto NewFn, auto TypesFn>
const OSSL_DISPATCH* keymgmt_dispatch() {
  static const OSSL_DISPATCH table[] = {
      {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<void (*)()>(NewFn)},
      {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<void (*)()>(km_free)},
      {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<void (*)()>(km_has)},
      {OSSL_FUNC_KEYMGMT_IMPORT, reinterpret_cast<void (*)()>(km_import)},
      {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, reinterpret_cast<void (*)()>(TypesFn)},
      {OSSL_FUNC_KEYMGMT_EXPORT, reinterpret_cast<void (*)()>(km_export)},
      {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, reinterpret_cast<void (*)()>(TypesFn)},
      {OSSL_FUNC_KEYMGMT_GET_PARAMS, reinterpret_cast<void (*)()>(km_get_params)},
      {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(km_gettable_params)},
      {OSSL_FUNC_KEYMGMT_MATCH, reinterpret_cast<void (*)()>(km_match)},
      {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, reinterpret_cast<void (*)()>(km_operation_name)},
      {0, nullptr},
  };
  return table;
}

// ---- signature ----

void* sig_newctx(void*, const char*) {
  return new SigCtx{};
}
void sig_freectx(void* ctx) {
  delete static_cast<SigCtx*>(ctx);
}
void* sig_dupctx(void* ctx) {
  return new SigCtx(*static_cast<SigCtx*>(ctx));
}

int sig_digest_sign_init(void* ctxv, const char* mdname, void* kdv, const OSSL_PARAM[]) {
  auto* ctx = static_cast<SigCtx*>(ctxv);
  auto* kd = static_cast<KeyData*>(kdv);
  if (!kd || !kd->handle) {
    raise("the key has no signing handle");
    return 0;
  }
  // The handle signs with SHA-256 and nothing else.
  if (mdname && *mdname) {
    EVP_MD* md = EVP_MD_fetch(nullptr, mdname, nullptr);
    bool sha256 = md && EVP_MD_is_a(md, "SHA2-256");
    EVP_MD_free(md);
    if (!sha256) {
      raise(fmt::format("the device key signs with SHA-256 only, not {}", mdname));
      return 0;
    }
  }
  ctx->key = kd;
  return 1;
}

int sig_digest_sign(void* ctxv, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs,
                    size_t tbslen) {
  auto* ctx = static_cast<SigCtx*>(ctxv);
  if (!ctx->key) return 0;
  if (!sig) {
    *siglen = static_cast<size_t>(EVP_PKEY_get_size(ctx->key->pub.get()));
    return 1;
  }
  auto out = ctx->key->handle->sign(ByteView(tbs, tbslen));
  if (!out) {
    std::string cause = out.error().render();
    if (ctx->key->purpose == SignPurpose::csr) {
      zorvik::log::error("zorvik_core::keystore::signer", "the key store failed to sign the CSR", {{"err", cause}});
      raise("the key store failed to sign the CSR");
    } else {
      raise("hardware key signing failed: " + cause);
    }
    return 0;
  }
  if (out->size() > sigsize) {
    raise("the key store returned a signature longer than the key allows");
    return 0;
  }
  std::memcpy(sig, out->data(), out->size());
  *siglen = out->size();
  return 1;
}

int sig_get_ctx_params(void* ctxv, OSSL_PARAM params[]) {
  auto* ctx = static_cast<SigCtx*>(ctxv);
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
  if (!p || !ctx->key) return 1;
  // AlgorithmIdentifier DER of ecdsa-with-SHA256 and sha256WithRSAEncryption.
  static const unsigned char ecdsa_sha256[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
  static const unsigned char rsa_sha256[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                             0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
  bool ec = std::strcmp(ctx->key->type, "EC") == 0;
  return ec ? OSSL_PARAM_set_octet_string(p, ecdsa_sha256, sizeof ecdsa_sha256)
            : OSSL_PARAM_set_octet_string(p, rsa_sha256, sizeof rsa_sha256);
}

const OSSL_PARAM* sig_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM params[] = {OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
                                      OSSL_PARAM_END};
  return params;
}

const OSSL_DISPATCH kSignatureDispatch[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, reinterpret_cast<void (*)()>(sig_newctx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, reinterpret_cast<void (*)()>(sig_freectx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, reinterpret_cast<void (*)()>(sig_dupctx)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, reinterpret_cast<void (*)()>(sig_digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, reinterpret_cast<void (*)()>(sig_digest_sign)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, reinterpret_cast<void (*)()>(sig_get_ctx_params)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, reinterpret_cast<void (*)()>(sig_gettable_ctx_params)},
    {0, nullptr},
};

// ---- provider ----

const OSSL_ALGORITHM* prov_query(void*, int operation, int* no_cache) {
  *no_cache = 0;
  static const OSSL_ALGORITHM keymgmt[] = {
      {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=zorvik-keyhandle", keymgmt_dispatch<km_new_ec, km_ec_types>(),
       "key held by a zorvik key handle"},
      {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=zorvik-keyhandle",
       keymgmt_dispatch<km_new_rsa, km_rsa_types>(), "key held by a zorvik key handle"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  static const OSSL_ALGORITHM signature[] = {
      {kSignatureName, "provider=zorvik-keyhandle", kSignatureDispatch, "signature by a zorvik key handle"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  if (operation == OSSL_OP_KEYMGMT) return keymgmt;
  if (operation == OSSL_OP_SIGNATURE) return signature;
  return nullptr;
}

const OSSL_DISPATCH kProviderDispatch[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(prov_query)},
    {0, nullptr},
};

int prov_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kProviderDispatch;
  *provctx = const_cast<char*>(kProviderName);
  return 1;
}

// The library context holding only this provider; made once, kept for the process.
OSSL_LIB_CTX* handle_libctx() {
  static OSSL_LIB_CTX* libctx = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx && OSSL_PROVIDER_add_builtin(ctx, kProviderName, prov_init) == 1 &&
        OSSL_PROVIDER_load(ctx, kProviderName) != nullptr)
      libctx = ctx;
  });
  return libctx;
}

}  // namespace

zorvik::Result<PkeyPtr> make_handle_pkey(std::shared_ptr<KeyHandle> handle, SignPurpose purpose) {
  OSSL_LIB_CTX* libctx = handle_libctx();
  if (!libctx) return zorvik::fail(fmt::format("load the key-handle provider: {}", last_error()));
  const char* type = handle->algorithm() == KeyAlgorithm::ecdsa_p256 ? "EC" : "RSA";
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx, type, nullptr));
  std::shared_ptr<KeyHandle>* ref = &handle;
  int purpose_value = static_cast<int>(purpose);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(kHandleParam, &ref, sizeof ref),
      OSSL_PARAM_construct_int(kPurposeParam, &purpose_value),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) != 1)
    return zorvik::fail(last_error("the key handle's public key does not match its algorithm"));
  return PkeyPtr(pkey);
}

}  // namespace zorvik_core::keystore
