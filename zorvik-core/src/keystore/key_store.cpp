#include "keystore/key_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"

namespace zorvik_core::keystore {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
using namespace zorvik::ossl;

std::string_view to_string(KeyAlgorithm a) {
  return a == KeyAlgorithm::ecdsa_p256 ? "ecdsa-p256" : "rsa-2048";
}

std::string_view to_string(KeyProtection p) {
  switch (p) {
    case KeyProtection::tpm2:
      return "tpm2";
    case KeyProtection::secure_enclave:
      return "secure_enclave";
    case KeyProtection::strongbox:
      return "strongbox";
    case KeyProtection::os_keystore:
      return "os_keystore";
    case KeyProtection::software:
      return "software";
  }
  return "software";
}

std::string_view to_string(KeyAssurance a) {
  switch (a) {
    case KeyAssurance::software:
      return "software";
    case KeyAssurance::os_protected:
      return "os_protected";
    case KeyAssurance::hardware_bound:
      return "hardware_bound";
    case KeyAssurance::hardware_attested:
      return "hardware_attested";
  }
  return "software";
}

struct SoftwareKeyHandle::Key {
  PkeyPtr pkey;
};

namespace {

bool is_p256(EVP_PKEY* pkey) {
  if (!EVP_PKEY_is_a(pkey, "EC")) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

Result<Bytes> digest_sign(EVP_PKEY* pkey, ByteView message, const char* fail_fmt) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    return fail(fmt::format(fmt::runtime(fail_fmt), last_error()));
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    return fail(fmt::format(fmt::runtime(fail_fmt), last_error()));
  sig.resize(len);
  return sig;
}

bool safe_label(std::string_view label) {
  if (label.empty() || label.find("..") != std::string_view::npos) return false;
  for (char c : label) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Writes the key through "<file>.tmp", owner-only. A leftover temporary file
// is removed first and the new one is created exclusively, so it can never
// keep an older, wider mode or be a link planted by someone else.
Status write_key_file(const std::filesystem::path& path, std::string_view pem) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return zorvik::write_file_atomic(
      path, pem,
      zorvik::AtomicWrite{.mode = 0600,
                          .umask_applies = true,
                          .fixed_temp = tmp,
                          .temp_entry = std::nullopt,
                          .create_parents = false,
                          .sync_folder = false});
}

}  // namespace

SoftwareKeyHandle::SoftwareKeyHandle(std::unique_ptr<Key> key, KeyAlgorithm algorithm)
    : key_(std::move(key)), algorithm_(algorithm) {}
SoftwareKeyHandle::~SoftwareKeyHandle() = default;

Result<std::shared_ptr<SoftwareKeyHandle>> SoftwareKeyHandle::from_pkcs8_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Only the unencrypted PKCS#8 form is accepted; no passphrase prompt.
  EVP_PKEY* raw = nullptr;
  if (bio) {
    PKCS8_PRIV_KEY_INFO* p8 = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr);
    if (p8) {
      raw = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  }
  if (!raw) return fail(last_error("no PKCS#8 private key found"));
  auto key = std::make_unique<Key>(Key{PkeyPtr(raw)});
  KeyAlgorithm alg = is_p256(raw) ? KeyAlgorithm::ecdsa_p256 : KeyAlgorithm::rsa_2048;
  return std::make_shared<SoftwareKeyHandle>(std::move(key), alg);
}

Result<std::string> SoftwareKeyHandle::pkcs8_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(fmt::format("export the key as PKCS#8: {}", last_error()));
  return bio_text(bio.get());
}

Result<Bytes> SoftwareKeyHandle::public_key_der() const {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key_->pkey.get(), &der);
  if (len <= 0) return fail(fmt::format("encode the public key: {}", last_error()));
  OsslMem owner(der);
  return Bytes(der, der + len);
}

Result<Bytes> SoftwareKeyHandle::sign(ByteView message) const {
  EVP_PKEY* pkey = key_->pkey.get();
  if (algorithm_ == KeyAlgorithm::ecdsa_p256) return digest_sign(pkey, message, "sign with the P-256 key: {}");
  if (!EVP_PKEY_is_a(pkey, "RSA")) return fail("load RSA key for signing: the key is not an RSA key");
  return digest_sign(pkey, message, "sign with the RSA key: {}");
}

Result<Bytes> SoftwareKeyHandle::sign_digest(ByteView digest) const {
  if (digest.size() != 32) return fail(fmt::format("a SHA-256 digest is 32 bytes; got {}", digest.size()));
  if (algorithm_ != KeyAlgorithm::ecdsa_p256)
    return fail("digest signing is implemented for ECDSA P-256 only; this key is RSA");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1)
    return fail(fmt::format("load P-256 key for digest signing: {}", last_error()));
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
    return fail(fmt::format("import the SHA-256 digest: {}", last_error()));
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return fail(fmt::format("sign the digest with the P-256 key: {}", last_error()));
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
    return fail(fmt::format("sign the digest with the P-256 key: {}", last_error()));
  sig.resize(len);
  return sig;
}

Result<std::filesystem::path> SoftwareKeyStore::path_for(std::string_view label) const {
  if (!safe_label(label))
    return fail(fmt::format("key label {} is not a safe filename component", zorvik::quoted(label)));
  return dir_ / (std::string(label) + ".key");
}

Result<std::optional<std::shared_ptr<KeyHandle>>> SoftwareKeyStore::find_existing(std::string_view label) const {
  auto path = ZV_TRY(path_for(label));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::shared_ptr<KeyHandle>>{};
  std::string pem = ZV_TRY_CTX(zorvik::read_file(path), fmt::format("read key {}", path.string()));
  auto handle = SoftwareKeyHandle::from_pkcs8_pem(pem);
  if (!handle) return fail(fmt::format("parse key {}: {}", path.string(), handle.error().render()));
  return std::optional<std::shared_ptr<KeyHandle>>(std::move(*handle));
}

Result<std::shared_ptr<KeyHandle>> SoftwareKeyStore::create(std::string_view label, KeyAlgorithm algorithm) const {
  auto path = ZV_TRY(path_for(label));
  ZV_TRY_CTX(zorvik::create_dirs(dir_, 0700), fmt::format("create key directory {}", dir_.string()));
  EVP_PKEY* raw = algorithm == KeyAlgorithm::ecdsa_p256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (!raw)
    return fail(
        fmt::format("generate {} key: {}", algorithm == KeyAlgorithm::ecdsa_p256 ? "P-256" : "RSA-2048", last_error()));
  auto handle = std::make_shared<SoftwareKeyHandle>(
      std::make_unique<SoftwareKeyHandle::Key>(SoftwareKeyHandle::Key{PkeyPtr(raw)}), algorithm);
  std::string pem = ZV_TRY(handle->pkcs8_pem());
  ZV_TRY(write_key_file(path, pem));
  return std::shared_ptr<KeyHandle>(std::move(handle));
}

Status SoftwareKeyStore::delete_key(std::string_view label) const {
  auto path = ZV_TRY(path_for(label));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("delete key {}: {}", path.string(), std::strerror(errno)));
  return {};
}

}  // namespace zorvik_core::keystore
