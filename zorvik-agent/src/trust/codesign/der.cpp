#include "trust/codesign/der.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <array>

namespace zorvik_agent::trust::codesign::der {

namespace {

constexpr std::string_view kEcPublicKey{"\x2a\x86\x48\xce\x3d\x02\x01", 7};
constexpr std::string_view kPrime256v1{"\x2a\x86\x48\xce\x3d\x03\x01\x07", 8};
constexpr std::string_view kRsaEncryption{"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9};

constexpr std::uint8_t kContext0 = 0xa0;    // [0] EXPLICIT version
constexpr std::uint8_t kIssuerUid = 0x81;   // [1] IMPLICIT
constexpr std::uint8_t kSubjectUid = 0x82;  // [2] IMPLICIT
constexpr std::uint8_t kExtensions = 0xa3;  // [3] EXPLICIT

// Extensions a verifier of end-entity certificates understands (id-ce arcs
// 2.5.29.n): key usage, subject alternative name, basic constraints, name
// constraints, certificate policies, policy mappings, policy constraints,
// extended key usage, inhibit any-policy. Any other critical one is refused.
bool is_understood_extension(std::string_view oid) {
  constexpr std::array<std::uint8_t, 9> kArcs{0x0f, 0x11, 0x13, 0x1e, 0x20, 0x21, 0x24, 0x25, 0x36};
  if (oid.size() != 3 || oid[0] != '\x55' || oid[1] != '\x1d') return false;
  for (auto arc : kArcs) {
    if (static_cast<std::uint8_t>(oid[2]) == arc) return true;
  }
  return false;
}

// Extensions ::= SEQUENCE OF SEQUENCE { OID, critical BOOLEAN DEFAULT FALSE, OCTET STRING }.
// Returns none on a malformed list, else whether an unknown extension is critical.
std::optional<bool> read_extensions(std::string_view explicit_content) {
  Reader outer(explicit_content);
  auto list = outer.expect(kSequence);
  if (!list || !outer.empty() || list->content.empty()) return std::nullopt;
  bool unsupported = false;
  Reader items(list->content);
  while (!items.empty()) {
    auto ext = items.expect(kSequence);
    if (!ext) return std::nullopt;
    Reader x(ext->content);
    auto oid = x.expect(kOid);
    if (!oid) return std::nullopt;
    bool critical = false;
    if (auto b = x.next_if(kBoolean)) {
      if (b->content.size() != 1) return std::nullopt;
      auto v = static_cast<std::uint8_t>(b->content[0]);
      if (v != 0xff) return std::nullopt;  // DER leaves FALSE out and writes TRUE as 0xff
      critical = true;
    }
    if (!x.expect(kOctetString) || !x.empty()) return std::nullopt;
    if (critical && !is_understood_extension(oid->content)) unsupported = true;
  }
  return unsupported;
}

// A non-negative INTEGER's magnitude without its sign byte; none for a negative one.
std::optional<std::string_view> unsigned_integer(const Element& e) {
  if (e.content.empty() || (static_cast<std::uint8_t>(e.content[0]) & 0x80)) return std::nullopt;
  std::string_view v = e.content;
  if (v.size() > 1 && v[0] == '\0') {
    if (!(static_cast<std::uint8_t>(v[1]) & 0x80)) return std::nullopt;  // not minimal
    v.remove_prefix(1);
  }
  return v;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void free_extensions(X509_EXTENSIONS* exts) {
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}

// Whether OpenSSL's decoder of the item takes exactly these bytes.
template <class T, T* (*D2i)(T**, const unsigned char**, long), void (*Free)(T*)>
bool decodes(std::string_view tlv) {
  const unsigned char* p = bytes_of(tlv);
  T* item = D2i(nullptr, &p, static_cast<long>(tlv.size()));
  bool whole = item != nullptr && p == bytes_of(tlv) + tlv.size();
  if (item) Free(item);
  if (!whole) ERR_clear_error();
  return whole;
}

}  // namespace

std::optional<Element> Reader::next() {
  if (in_.size() < 2) return std::nullopt;
  auto tag = static_cast<std::uint8_t>(in_[0]);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // multi-byte tag numbers do not occur here
  auto first = static_cast<std::uint8_t>(in_[1]);
  std::size_t pos = 2;
  std::size_t len = first;
  if (first & 0x80) {
    std::size_t n = first & 0x7f;
    if (n == 0 || n > 4 || in_.size() < 2 + n) return std::nullopt;  // indefinite or too long
    if (in_[2] == '\0') return std::nullopt;                         // not the shortest form
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | static_cast<std::uint8_t>(in_[2 + i]);
    if (len < 0x80) return std::nullopt;
    pos += n;
  }
  if (in_.size() - pos < len) return std::nullopt;
  Element e{tag, in_.substr(pos, len)};
  in_.remove_prefix(pos + len);
  return e;
}

std::optional<std::string_view> Reader::next_tlv(std::uint8_t tag) {
  std::string_view before = in_;
  if (!expect(tag)) return std::nullopt;
  return before.substr(0, before.size() - in_.size());
}

std::optional<Element> Reader::next_if(std::uint8_t tag) {
  if (in_.empty() || static_cast<std::uint8_t>(in_[0]) != tag) return std::nullopt;
  return next();
}

std::optional<Spki> read_spki(std::string_view in) {
  Reader top(in);
  auto spki = top.expect(kSequence);
  if (!spki || !top.empty()) return std::nullopt;
  Reader s(spki->content);
  auto alg_tlv = s.next_tlv(kSequence);
  auto key = s.expect(kBitString);
  if (!alg_tlv || !key || !s.empty() || key->content.empty() || key->content[0] != '\0') return std::nullopt;
  // The algorithm identifier as OpenSSL reads it (OID encoding, parameters).
  if (!decodes<X509_ALGOR, d2i_X509_ALGOR, X509_ALGOR_free>(*alg_tlv)) return std::nullopt;
  Reader at(*alg_tlv);
  auto alg = at.expect(kSequence);
  Reader a(alg->content);
  auto oid = a.expect(kOid);
  if (!oid) return std::nullopt;
  std::optional<Element> params;
  if (!a.empty()) {
    params = a.next();
    if (!params || !a.empty()) return std::nullopt;
  }
  return Spki{oid->content, params, key->content.substr(1)};
}

std::optional<Certificate> read_certificate(std::string_view in) {
  Reader top(in);
  auto cert = top.expect(kSequence);
  if (!cert) return std::nullopt;
  Certificate out;
  out.size = in.size() - top.rest().size();

  // The shape is walked here; every part but the public key is then decoded
  // by OpenSSL's own X.509 item decoders, so a certificate is taken only when
  // OpenSSL's parser would take it. Only the key's decoding (the costly part)
  // is left to the verifier, which builds the key from its bits.
  Reader c(cert->content);
  auto tbs = c.expect(kSequence);
  if (!tbs) return std::nullopt;
  auto outer_alg = c.next_tlv(kSequence);
  auto signature = c.next_tlv(kBitString);
  if (!outer_alg || !signature || !c.empty()) return std::nullopt;
  if (!decodes<X509_ALGOR, d2i_X509_ALGOR, X509_ALGOR_free>(*outer_alg) ||
      !decodes<ASN1_BIT_STRING, d2i_ASN1_BIT_STRING, ASN1_BIT_STRING_free>(*signature))
    return std::nullopt;

  Reader t(tbs->content);
  if (auto v = t.next_if(kContext0)) {
    Reader vr(v->content);
    auto number = vr.expect(kInteger);
    if (!number || !vr.empty() || number->content.size() != 1) return std::nullopt;
    out.version = static_cast<signed char>(number->content[0]);
  }
  auto serial = t.next_tlv(kInteger);
  auto alg = t.next_tlv(kSequence);
  auto issuer = t.next_tlv(kSequence);
  auto validity = t.next_tlv(kSequence);
  auto subject = t.next_tlv(kSequence);
  if (!serial || !alg || !issuer || !validity || !subject) return std::nullopt;
  if (!decodes<ASN1_INTEGER, d2i_ASN1_INTEGER, ASN1_INTEGER_free>(*serial) ||
      !decodes<X509_ALGOR, d2i_X509_ALGOR, X509_ALGOR_free>(*alg) ||
      !decodes<X509_NAME, d2i_X509_NAME, X509_NAME_free>(*issuer) ||
      !decodes<X509_VAL, d2i_X509_VAL, X509_VAL_free>(*validity) ||
      !decodes<X509_NAME, d2i_X509_NAME, X509_NAME_free>(*subject))
    return std::nullopt;

  auto spki_tlv = t.next_tlv(kSequence);
  if (!spki_tlv) return std::nullopt;
  auto spki = read_spki(*spki_tlv);
  if (!spki) return std::nullopt;
  out.spki = *spki;

  for (auto tag : {kIssuerUid, kSubjectUid}) {
    if (auto uid = t.next_if(tag)) {
      // An IMPLICIT BIT STRING: its unused-bits byte, then the bits.
      if (uid->content.empty() || static_cast<std::uint8_t>(uid->content[0]) > 7 ||
          (uid->content.size() == 1 && uid->content[0] != '\0'))
        return std::nullopt;
    }
  }
  if (auto ext = t.next_if(kExtensions)) {
    auto unsupported = read_extensions(ext->content);
    if (!unsupported) return std::nullopt;
    Reader er(ext->content);
    auto list = er.next_tlv(kSequence);
    if (!list || !decodes<X509_EXTENSIONS, d2i_X509_EXTENSIONS, free_extensions>(*list)) return std::nullopt;
    out.unsupported_critical_extension = *unsupported;
  }
  if (!t.empty()) return std::nullopt;
  return out;
}

bool is_ec_public_key(std::string_view oid) {
  return oid == kEcPublicKey;
}

bool is_p256_curve(const std::optional<Element>& params) {
  return params && params->tag == kOid && params->content == kPrime256v1;
}

bool is_rsa_encryption(std::string_view oid) {
  return oid == kRsaEncryption;
}

zorvik::ossl::PkeyPtr p256_key(std::string_view point) {
  // The curve's parameters, made once; each key copies them and takes its point.
  static const zorvik::ossl::PkeyPtr params = [] {
    zorvik::ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1 ||
        EVP_PKEY_paramgen(ctx.get(), &raw) != 1) {
      std::abort();  // the default provider lacks P-256: nothing here can work
    }
    return zorvik::ossl::PkeyPtr(raw);
  }();
  zorvik::ossl::PkeyPtr key(EVP_PKEY_new());
  // Setting the encoded point checks that it lies on the curve.
  if (!key || EVP_PKEY_copy_parameters(key.get(), params.get()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(key.get(), bytes_of(point), point.size()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

zorvik::ossl::PkeyPtr rsa_key(std::string_view rsa_public_key, int& bits) {
  Reader top(rsa_public_key);
  auto seq = top.expect(kSequence);
  if (!seq || !top.empty()) return nullptr;
  Reader r(seq->content);
  auto n_el = r.expect(kInteger);
  auto e_el = r.expect(kInteger);
  if (!n_el || !e_el || !r.empty()) return nullptr;
  auto n_bytes = unsigned_integer(*n_el);
  auto e_bytes = unsigned_integer(*e_el);
  if (!n_bytes || !e_bytes) return nullptr;
  zorvik::ossl::BnPtr n(BN_bin2bn(bytes_of(*n_bytes), static_cast<int>(n_bytes->size()), nullptr));
  zorvik::ossl::BnPtr e(BN_bin2bn(bytes_of(*e_bytes), static_cast<int>(e_bytes->size()), nullptr));
  if (!n || !e) return nullptr;
  bits = BN_num_bits(n.get());

  std::unique_ptr<OSSL_PARAM_BLD, zorvik::ossl::Deleter<OSSL_PARAM_BLD_free>> build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, zorvik::ossl::Deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(build.get()));
  // One import context per thread spares a provider look-up per key.
  thread_local zorvik::ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return zorvik::ossl::PkeyPtr(raw);
}

}  // namespace zorvik_agent::trust::codesign::der
