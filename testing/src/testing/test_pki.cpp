#include "testing/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

#include "common/fs.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"

namespace zorvik::testing {

namespace {

using ossl::bio_text;
using ossl::BioPtr;
using ossl::BnPtr;
using ossl::memory_bio;
using KeyPtr = ossl::PkeyPtr;
using CertPtr = ossl::X509Ptr;
using ReqPtr = ossl::X509ReqPtr;
using ExtPtr = ossl::X509ExtPtr;
using NamePtr = ossl::X509NamePtr;

// The failure with OpenSSL's queued reasons as causes.
Error ssl_error(std::string message) {
  Error e(std::move(message));
  while (unsigned long code = ERR_get_error()) e.caused_by(ossl::error_string(code));
  return e;
}

Result<KeyPtr> read_key(const std::string& pem) {
  auto bio = memory_bio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(ssl_error("read private key"));
  return key;
}

Result<CertPtr> read_cert(const std::string& pem) {
  auto bio = memory_bio(pem);
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(ssl_error("read certificate"));
  return cert;
}

Result<std::string> key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    return fail(ssl_error("write private key"));
  return bio_text(bio.get());
}

Result<std::string> cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) return fail(ssl_error("write certificate"));
  return bio_text(bio.get());
}

Result<KeyPtr> new_key(KeyType type) {
  KeyPtr key;
  switch (type) {
    case KeyType::ec_p256:
      key.reset(EVP_EC_gen("P-256"));
      break;
    case KeyType::ec_p384:
      key.reset(EVP_EC_gen("P-384"));
      break;
    case KeyType::ec_p521:
      key.reset(EVP_EC_gen("P-521"));
      break;
    case KeyType::ed25519:
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      break;
    case KeyType::rsa1024:
      key.reset(EVP_RSA_gen(1024));
      break;
    case KeyType::rsa2048:
      key.reset(EVP_RSA_gen(2048));
      break;
    case KeyType::rsa3072:
      key.reset(EVP_RSA_gen(3072));
      break;
  }
  if (!key) return fail(ssl_error("generate key"));
  return key;
}

// Ed25519 signs the message itself; every other key here signs its SHA-256.
const EVP_MD* digest_for(EVP_PKEY* key) {
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

// Certificates and CRLs are signed with the hash that matches an EC key's
// curve, as CAs usually do; other keys as digest_for.
const EVP_MD* cert_digest_for(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    int bits = EVP_PKEY_get_bits(key);
    if (bits == 384) return EVP_sha384();
    if (bits == 521) return EVP_sha512();
  }
  return digest_for(key);
}

Status add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
  if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                  static_cast<int>(value.size()), -1, 0))
    return fail(ssl_error(std::string("set subject ") + field));
  return {};
}

Result<NamePtr> name_with_cn(const std::string& cn, const std::string& org = {},
                             const std::vector<std::string>& units = {}, const std::string& serial_number = {}) {
  NamePtr name(X509_NAME_new());
  if (!serial_number.empty()) ZV_TRY(add_name_entry(name.get(), "serialNumber", serial_number));
  if (!org.empty()) ZV_TRY(add_name_entry(name.get(), "O", org));
  for (const auto& unit : units) {
    if (!unit.empty()) ZV_TRY(add_name_entry(name.get(), "OU", unit));
  }
  ZV_TRY(add_name_entry(name.get(), "CN", cn));
  return name;
}

struct Signer {
  X509* cert = nullptr;  // null: the certificate signs itself
  EVP_PKEY* key = nullptr;
};

// Builds and signs a v3 certificate. `extensions` are (NID, OpenSSL config value) pairs.
Result<CertPtr> build_cert(EVP_PKEY* subject_key, const X509_NAME* subject, const Validity& validity, Signer signer,
                           const std::vector<std::pair<int, std::string>>& extensions) {
  CertPtr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return fail(ssl_error("new certificate"));
  // Random 63-bit serials keep every certificate of a run distinct.
  BnPtr serial(BN_new());
  if (!BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return fail(ssl_error("set serial"));
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(validity.not_before.count())) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.not_after.count())))
    return fail(ssl_error("set validity"));
  if (!X509_set_subject_name(cert.get(), subject)) return fail(ssl_error("set subject"));
  const X509_NAME* issuer = signer.cert ? X509_get_subject_name(signer.cert) : subject;
  if (!X509_set_issuer_name(cert.get(), issuer)) return fail(ssl_error("set issuer"));
  if (!X509_set_pubkey(cert.get(), subject_key)) return fail(ssl_error("set public key"));

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer.cert ? signer.cert : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || !X509_add_ext(cert.get(), ext.get(), -1))
      return fail(ssl_error("add extension " + std::string(OBJ_nid2sn(nid)) + "=" + value));
  }
  EVP_PKEY* signing_key = signer.key ? signer.key : subject_key;
  if (!X509_sign(cert.get(), signing_key, cert_digest_for(signing_key))) return fail(ssl_error("sign certificate"));
  return cert;
}

// The extendedKeyUsage value for `usage`; null for none.
const char* eku_text(CertUsage usage) {
  switch (usage) {
    case CertUsage::server:
      return "serverAuth";
    case CertUsage::client:
      return "clientAuth";
    case CertUsage::server_and_client:
      return "serverAuth,clientAuth";
    case CertUsage::code_signing:
      return "codeSigning";
    case CertUsage::none:
      break;
  }
  return nullptr;
}

std::vector<std::pair<int, std::string>> ca_extensions(bool crl_sign = true, CertUsage usage = CertUsage::none) {
  std::vector<std::pair<int, std::string>> out{
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, crl_sign ? "critical,keyCertSign,cRLSign" : "critical,keyCertSign"}};
  if (const char* eku = eku_text(usage)) out.emplace_back(NID_ext_key_usage, eku);
  out.emplace_back(NID_subject_key_identifier, "hash");
  out.emplace_back(NID_authority_key_identifier, "keyid");
  return out;
}

std::vector<std::pair<int, std::string>> leaf_extensions(EVP_PKEY* key, CertUsage usage, bool ca = false) {
  std::string key_usage = "critical,digitalSignature";
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) key_usage += ",keyEncipherment";
  if (ca) key_usage += ",keyCertSign,cRLSign";
  std::vector<std::pair<int, std::string>> out{{NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
                                               {NID_key_usage, key_usage}};
  if (const char* eku = eku_text(usage)) out.emplace_back(NID_ext_key_usage, eku);
  out.emplace_back(NID_subject_key_identifier, "hash");
  out.emplace_back(NID_authority_key_identifier, "keyid");
  return out;
}

// An ASN1_TIME for a moment, or null.
std::unique_ptr<ASN1_TIME, ossl::Deleter<ASN1_TIME_free>> asn1_time(std::chrono::system_clock::time_point t) {
  return std::unique_ptr<ASN1_TIME, ossl::Deleter<ASN1_TIME_free>>(
      ASN1_TIME_set(nullptr, static_cast<time_t>(std::chrono::system_clock::to_time_t(t))));
}

}  // namespace

Result<std::string> generate_key(KeyType type) {
  auto key = ZV_TRY(new_key(type));
  return key_to_pem(key.get());
}

Result<std::string> public_key_pem(const std::string& key_pem) {
  auto key = ZV_TRY(read_key(key_pem));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PUBKEY(bio.get(), key.get())) return fail(ssl_error("write public key"));
  return bio_text(bio.get());
}

Result<std::string> public_key_der(const std::string& key_pem) {
  auto key = ZV_TRY(read_key(key_pem));
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return fail(ssl_error("encode public key"));
  ossl::OsslMem keep(der);
  return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
}

Result<std::string> public_key_point_hex(const std::string& key_pem) {
  auto key = ZV_TRY(read_key(key_pem));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return fail("not an EC key");
  std::string point(256, '\0');
  std::size_t n = 0;
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1 ||
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), point.size(), &n) != 1)
    return fail(ssl_error("read public point"));
  point.resize(n);
  return hex_lower(point);
}

Result<std::string> sign(const std::string& key_pem, std::string_view message) {
  auto key = ZV_TRY(read_key(key_pem));
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t n = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digest_for(key.get()), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, msg, message.size()) != 1)
    return fail(ssl_error("start signature"));
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, msg, message.size()) != 1)
    return fail(ssl_error("sign"));
  sig.resize(n);
  return sig;
}

Result<std::string> ecdsa_der_to_raw(std::string_view der, std::size_t field_bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG_free>> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return fail(ssl_error("read ECDSA signature"));
  std::string raw(2 * field_bytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, static_cast<int>(field_bytes)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + field_bytes, static_cast<int>(field_bytes)) < 0)
    return fail("ECDSA signature wider than the field");
  return raw;
}

Result<std::string> cert_der(const std::string& cert_pem) {
  auto cert = ZV_TRY(read_cert(cert_pem));
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return fail(ssl_error("encode certificate"));
  ossl::OsslMem keep(der);
  return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
}

Result<std::string> cert_serial_hex(const std::string& cert_pem) {
  auto cert = ZV_TRY(read_cert(cert_pem));
  BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!bn) return fail(ssl_error("read serial"));
  char* hex = BN_bn2hex(bn.get());
  if (!hex) return fail(ssl_error("serial as hex"));
  ossl::OsslMem keep(hex);
  return std::string(hex);
}

Result<std::string> make_csr(const std::string& key_pem, const std::string& common_name) {
  auto key = ZV_TRY(read_key(key_pem));
  auto name = ZV_TRY(name_with_cn(common_name));
  ReqPtr req(X509_REQ_new());
  if (!req || !X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) ||
      !X509_REQ_set_subject_name(req.get(), name.get()) || !X509_REQ_set_pubkey(req.get(), key.get()) ||
      !X509_REQ_sign(req.get(), key.get(), digest_for(key.get())))
    return fail(ssl_error("build certificate request"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509_REQ(bio.get(), req.get())) return fail(ssl_error("write certificate request"));
  return bio_text(bio.get());
}

Result<TestCa> TestCa::create(const std::string& common_name, KeyType key_type, Validity validity) {
  return create({.common_name = common_name, .key_type = key_type, .validity = validity});
}

Result<TestCa> TestCa::create(const CaSpec& spec) {
  auto key = ZV_TRY(new_key(spec.key_type));
  auto name = ZV_TRY(name_with_cn(spec.common_name));
  auto cert = ZV_TRY_CTX(build_cert(key.get(), name.get(), spec.validity, {}, ca_extensions(spec.crl_sign, spec.usage)),
                         "create root CA");
  TestCa ca;
  ca.cert_pem_ = ZV_TRY(cert_to_pem(cert.get()));
  ca.key_pem_ = ZV_TRY(key_to_pem(key.get()));
  ca.root_pem_ = ca.cert_pem_;
  return ca;
}

Result<TestCa> TestCa::create_intermediate(const std::string& common_name, Validity validity, KeyType key_type) const {
  return create_intermediate({.common_name = common_name, .key_type = key_type, .validity = validity});
}

Result<TestCa> TestCa::create_intermediate(const CaSpec& spec) const {
  auto issuer_cert = ZV_TRY(read_cert(cert_pem_));
  auto issuer_key = ZV_TRY(read_key(key_pem_));
  auto key = ZV_TRY(new_key(spec.key_type));
  auto name = ZV_TRY(name_with_cn(spec.common_name));
  auto cert = ZV_TRY_CTX(build_cert(key.get(), name.get(), spec.validity, {issuer_cert.get(), issuer_key.get()},
                                    ca_extensions(spec.crl_sign, spec.usage)),
                         "create intermediate CA");
  TestCa ca;
  ca.cert_pem_ = ZV_TRY(cert_to_pem(cert.get()));
  ca.key_pem_ = ZV_TRY(key_to_pem(key.get()));
  ca.issuers_pem_ = cert_pem_ + issuers_pem_;
  ca.root_pem_ = root_pem_;
  ca.leaf_chain_pem_ = ca.cert_pem_ + leaf_chain_pem_;
  return ca;
}

Result<std::string> TestCa::make_crl(const CrlSpec& spec) const {
  auto issuer_cert = ZV_TRY(read_cert(cert_pem_));
  auto issuer_key = ZV_TRY(read_key(key_pem_));
  std::unique_ptr<X509_CRL, ossl::Deleter<X509_CRL_free>> crl(X509_CRL_new());
  if (!crl || !X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) ||
      !X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer_cert.get())))
    return fail(ssl_error("new CRL"));
  auto this_update = asn1_time(spec.this_update);
  if (!this_update || !X509_CRL_set1_lastUpdate(crl.get(), this_update.get()))
    return fail(ssl_error("set this update"));
  if (spec.next_update) {
    auto next_update = asn1_time(*spec.next_update);
    if (!next_update || !X509_CRL_set1_nextUpdate(crl.get(), next_update.get()))
      return fail(ssl_error("set next update"));
  }
  for (const auto& r : spec.revoked) {
    std::unique_ptr<X509_REVOKED, ossl::Deleter<X509_REVOKED_free>> entry(X509_REVOKED_new());
    BIGNUM* raw = nullptr;
    if (!BN_hex2bn(&raw, r.serial_hex.c_str())) return fail(ssl_error("read serial " + r.serial_hex));
    BnPtr bn(raw);
    std::unique_ptr<ASN1_INTEGER, ossl::Deleter<ASN1_INTEGER_free>> serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    auto when = asn1_time(r.revoked_at);
    if (!entry || !serial || !when || !X509_REVOKED_set_serialNumber(entry.get(), serial.get()) ||
        !X509_REVOKED_set_revocationDate(entry.get(), when.get()) || !X509_CRL_add0_revoked(crl.get(), entry.get()))
      return fail(ssl_error("add revoked serial " + r.serial_hex));
    entry.release();  // owned by the CRL now
  }
  std::unique_ptr<ASN1_INTEGER, ossl::Deleter<ASN1_INTEGER_free>> number(ASN1_INTEGER_new());
  if (!number || !ASN1_INTEGER_set_int64(number.get(), spec.number) ||
      !X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0))
    return fail(ssl_error("set CRL number"));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer_cert.get(), nullptr, nullptr, crl.get(), 0);
  ExtPtr akid(X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid"));
  if (!akid || !X509_CRL_add_ext(crl.get(), akid.get(), -1)) return fail(ssl_error("set CRL authority key id"));
  if (!X509_CRL_sort(crl.get()) || !X509_CRL_sign(crl.get(), issuer_key.get(), cert_digest_for(issuer_key.get())))
    return fail(ssl_error("sign CRL"));
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl.get(), &der);
  if (n <= 0) return fail(ssl_error("encode CRL"));
  ossl::OsslMem keep(der);
  return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
}

Result<CertifiedKey> TestCa::issue(const LeafSpec& spec) const {
  auto issuer_cert = ZV_TRY(read_cert(cert_pem_));
  auto issuer_key = ZV_TRY(read_key(key_pem_));
  auto key = ZV_TRY(new_key(spec.key_type));
  std::vector<std::string> units{spec.organizational_unit};
  units.insert(units.end(), spec.more_organizational_units.begin(), spec.more_organizational_units.end());
  auto name = ZV_TRY(name_with_cn(spec.common_name, spec.organization, units, spec.serial_number));
  auto extensions = leaf_extensions(key.get(), spec.usage, spec.ca);
  std::string san;
  for (const auto& dns : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) extensions.emplace_back(NID_subject_alt_name, san);
  auto cert =
      ZV_TRY_CTX(build_cert(key.get(), name.get(), spec.validity, {issuer_cert.get(), issuer_key.get()}, extensions),
                 "issue certificate for " + spec.common_name);
  CertifiedKey out;
  out.key_pem = ZV_TRY(key_to_pem(key.get()));
  out.cert_pem = ZV_TRY(cert_to_pem(cert.get()));
  out.chain_pem = leaf_chain_pem_;
  return out;
}

Result<CertifiedKey> TestCa::issue_server(Validity validity, KeyType key_type) const {
  return issue({.common_name = "localhost",
                .dns_names = {"localhost"},
                .ip_addresses = {"127.0.0.1"},
                .usage = CertUsage::server,
                .validity = validity,
                .key_type = key_type});
}

Result<CertifiedKey> TestCa::issue_client(const std::string& common_name, Validity validity, KeyType key_type) const {
  return issue({.common_name = common_name, .usage = CertUsage::client, .validity = validity, .key_type = key_type});
}

Result<std::string> TestCa::sign_csr(const std::string& csr_pem, Validity validity, CertUsage usage) const {
  auto bio = memory_bio(csr_pem);
  ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return fail(ssl_error("read certificate request"));
  EVP_PKEY* req_key = X509_REQ_get0_pubkey(req.get());
  // A request whose signature does not match its key proves no possession of the key.
  if (!req_key || X509_REQ_verify(req.get(), req_key) != 1) return fail(ssl_error("certificate request signature"));
  auto issuer_cert = ZV_TRY(read_cert(cert_pem_));
  auto issuer_key = ZV_TRY(read_key(key_pem_));
  auto cert = ZV_TRY_CTX(build_cert(req_key, X509_REQ_get_subject_name(req.get()), validity,
                                    {issuer_cert.get(), issuer_key.get()}, leaf_extensions(req_key, usage)),
                         "sign certificate request");
  return cert_to_pem(cert.get());
}

Status write_pem(const fs::path& path, std::string_view pem, mode_t mode) {
  if (path.has_parent_path()) ZV_TRY(create_dirs(path.parent_path()));
  return write_file_atomic(path, pem, mode);
}

Result<PemFiles> write_pem_files(const CertifiedKey& ck, const fs::path& dir, const std::string& stem, mode_t key_mode,
                                 mode_t cert_mode) {
  PemFiles files{dir / (stem + ".key"), dir / (stem + ".crt"), dir / (stem + "-chain.crt")};
  ZV_TRY(write_pem(files.key, ck.key_pem, key_mode));
  ZV_TRY(write_pem(files.cert, ck.cert_pem, cert_mode));
  ZV_TRY(write_pem(files.full_chain, ck.full_chain_pem(), cert_mode));
  return files;
}

}  // namespace zorvik::testing
