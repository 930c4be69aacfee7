#include "trust/codesign/chain.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

#include "common/text.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/der.hpp"

namespace zorvik_agent::trust::codesign::chain {

namespace {

using zorvik::ossl::Deleter;
using zorvik::ossl::X509Ptr;
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL_free>>;

// Stacks that hold borrowed entries: only the stack itself is freed.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  void operator()(STACK_OF(X509_CRL) * s) const { sk_X509_CRL_free(s); }
};

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Seconds since the epoch (negative before it) of an instant a certificate
// or CRL carries; none when it does not read.
std::optional<std::int64_t> asn1_seconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// "2026-01-02T03:04:05Z".
std::string rfc3339(std::int64_t secs) {
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rest = secs - days * 86400;
  // Civil date from days (inverse of days_from_civil).
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

// The string types whose bytes a name attribute may be read as.
bool readable_string(const ASN1_STRING* s) {
  if (!s) return false;
  switch (ASN1_STRING_type(s)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_IA5STRING:
      break;
    default:
      return false;
  }
  std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
  return zorvik::is_valid_utf8(bytes);
}

std::string_view string_bytes(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// The subject carries an organizational unit that is exactly `role`.
bool holds_role(const X509* cert, std::string_view role) {
  const X509_NAME* name = X509_get_subject_name(cert);
  for (int i = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, i)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    if (readable_string(value) && string_bytes(value) == role) return true;
  }
  return false;
}

// Basic constraints that mark the certificate as a CA.
bool is_ca(const X509* cert) {
  int crit = 0;
  std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS_free>> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr)));
  ERR_clear_error();
  return bc && bc->ca;
}

bool has_extension(const X509* cert, int nid) {
  return X509_get_ext_by_NID(cert, nid, -1) >= 0;
}

// The key of a certificate as the signature check of the certificates it
// issues must find it: ECDSA P-256 or P-384, or RSA of 2048 to 8192 bits.
enum class IssuerKey { EcP256OrP384, Rsa, Other };
IssuerKey issuer_key(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ERR_clear_error();
  if (!key) return IssuerKey::Other;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t n = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &n) != 1) return IssuerKey::Other;
      std::string_view g(group, n);
      return g == "prime256v1" || g == "P-256" || g == "secp384r1" || g == "P-384" ? IssuerKey::EcP256OrP384
                                                                                   : IssuerKey::Other;
    }
    case EVP_PKEY_RSA: {
      int bits = EVP_PKEY_get_bits(key);
      return bits >= 2048 && bits <= 8192 ? IssuerKey::Rsa : IssuerKey::Other;
    }
    default:
      return IssuerKey::Other;
  }
}

// The NID of the algorithm that signed the certificate.
int signature_nid(const X509* cert) {
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert);
  if (!alg) return NID_undef;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
  return OBJ_obj2nid(oid);
}

// A signature the path may carry: ECDSA with SHA-256 or SHA-384 under a
// P-256 or P-384 issuer, RSA PKCS#1 v1.5 with SHA-256, 384 or 512 under an
// RSA issuer of 2048 to 8192 bits.
bool accepted_signature(const X509* cert, X509* issuer) {
  switch (signature_nid(cert)) {
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384:
      return issuer_key(issuer) == IssuerKey::EcP256OrP384;
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
      return issuer_key(issuer) == IssuerKey::Rsa;
    default:
      return false;
  }
}

// A certificate with the DER it was read from.
struct Parsed {
  std::string_view der;
  X509Ptr cert;
};

// Every DER certificate that parses as a whole; the others are left out.
std::vector<Parsed> parse_all(const std::vector<std::string>& ders) {
  std::vector<Parsed> out;
  out.reserve(ders.size());
  for (const auto& der : ders) {
    const unsigned char* p = bytes_of(der);
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p == bytes_of(der) + der.size()) {
      out.push_back({der, std::move(cert)});
    }
  }
  ERR_clear_error();
  return out;
}

CrlPtr parse_crl(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (crl && p != bytes_of(der) + der.size()) crl.reset();
  ERR_clear_error();
  return crl;
}

// What the validator may let pass: certificate times (checked afterwards
// for the whole path, anchor included, with both ends inclusive), a
// certificate for which no CRL is authoritative, and the times of a CRL.
int verify_callback(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
      return 1;
    default:
      return 0;
  }
}

PathError other(std::string name) {
  return {PathError::Kind::Other, std::move(name)};
}

using Path = std::vector<std::string>;

// The path validation over parsed certificates.
std::expected<Path, PathError> validate(X509* leaf, std::string_view leaf_der, const std::vector<Parsed>& intermediates,
                                        const std::vector<Parsed>& anchors, const std::vector<CrlPtr>& crls,
                                        std::uint64_t time) {
  if (is_ca(leaf)) return std::unexpected(other("CA certificate used as end entity"));

  zorvik::ossl::X509StorePtr store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<STACK_OF(X509_CRL), StackFree> crl_stack(sk_X509_CRL_new_null());
  zorvik::ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !crl_stack || !ctx) return std::unexpected(other("out of memory"));
  for (const auto& a : anchors) {
    // A certificate listed twice is refused by the store as a duplicate; one copy suffices.
    X509_STORE_add_cert(store.get(), a.cert.get());
  }
  for (const auto& i : intermediates) {
    if (!sk_X509_push(untrusted.get(), i.cert.get())) return std::unexpected(other("out of memory"));
  }
  for (const auto& c : crls) {
    if (!sk_X509_CRL_push(crl_stack.get(), c.get())) return std::unexpected(other("out of memory"));
  }
  ERR_clear_error();
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(other("validator set-up failed"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  constexpr auto kMaxTime = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(std::min(time, kMaxTime)));
  // Every anchor is a trust anchor, self-signed or not.
  unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
  if (!crls.empty()) {
    flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    X509_STORE_CTX_set0_crls(ctx.get(), crl_stack.get());
  }
  X509_VERIFY_PARAM_set_flags(param, flags);
  X509_STORE_CTX_set_verify_cb(ctx.get(), verify_callback);

  int verified = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (verified != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    if (err == X509_V_ERR_CERT_REVOKED)
      return std::unexpected(PathError{PathError::Kind::Revoked, "certificate revoked"});
    if (err == X509_V_OK) return std::unexpected(other("certificate verification failed"));
    switch (err) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return std::unexpected(PathError{PathError::Kind::NoIssuer, X509_verify_cert_error_string(err)});
      default:
        return std::unexpected(other(X509_verify_cert_error_string(err)));
    }
  }

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  int n = chain ? sk_X509_num(chain) : 0;
  // The leaf is never its own anchor: a path reaches an anchor above it.
  if (n < 2) return std::unexpected(other(X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)));

  // Validity of every certificate, the anchor too: not before its start,
  // not after its end.
  const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(time, std::numeric_limits<std::int64_t>::max()));
  for (int i = 0; i < n; ++i) {
    X509* cert = sk_X509_value(chain, i);
    auto not_before = asn1_seconds(X509_get0_notBefore(cert));
    auto not_after = asn1_seconds(X509_get0_notAfter(cert));
    if (!not_before || !not_after) return std::unexpected(other("certificate validity does not read"));
    if (at < *not_before) {
      return std::unexpected(PathError{
          PathError::Kind::Time,
          "certificate is not yet valid (not before " + rfc3339(*not_before) + ", checked at " + rfc3339(at) + ")"});
    }
    if (at > *not_after) {
      return std::unexpected(
          PathError{PathError::Kind::Time,
                    "certificate has expired (not after " + rfc3339(*not_after) + ", checked at " + rfc3339(at) + ")"});
    }
  }
  for (int i = 0; i < n; ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (has_extension(cert, NID_ext_key_usage) && !has_code_signing(cert)) {
      return std::unexpected(other("certificate lacks the codeSigning extended key usage"));
    }
  }
  // The anchor's own signature is not part of the path.
  for (int i = 0; i + 1 < n; ++i) {
    if (!accepted_signature(sk_X509_value(chain, i), sk_X509_value(chain, i + 1))) {
      return std::unexpected(other("unsupported signature algorithm"));
    }
  }

  // Back to the bytes as given: the validator hands out the objects it was given.
  auto der_of = [](X509* cert, const std::vector<Parsed>& from) -> std::optional<std::string> {
    for (const auto& p : from) {
      if (p.cert.get() == cert) return std::string(p.der);
    }
    for (const auto& p : from) {
      if (X509_cmp(p.cert.get(), cert) == 0) return std::string(p.der);
    }
    return std::nullopt;
  };
  Path path;
  path.reserve(static_cast<std::size_t>(n));
  path.emplace_back(leaf_der);
  for (int i = 1; i + 1 < n; ++i) {
    auto der = der_of(sk_X509_value(chain, i), intermediates);
    if (!der) return std::unexpected(other("path holds a certificate that was not given"));
    path.push_back(std::move(*der));
  }
  auto anchor = der_of(sk_X509_value(chain, n - 1), anchors);
  if (!anchor) return std::unexpected(other("path ends at a certificate that is not an anchor"));
  path.push_back(std::move(*anchor));
  return path;
}

// supported_cert over a parsed certificate.
zorvik::Status supported(const X509* cert) {
  auto cn = [&] { return zorvik::quoted(common_name(cert)); };
  auto kind = crypto::spki_kind(X509_get_X509_PUBKEY(cert));
  if (!kind) return fail(Code::UntrustedSigner, "certificate " + cn() + " key algorithm is unsupported");
  if (*kind == crypto::KeyKind::Rsa) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    ERR_clear_error();
    int bits = key ? EVP_PKEY_get_bits(key) : 0;
    if (bits < 2048 || bits > 8192) {
      return fail(Code::UntrustedSigner, "certificate " + cn() + " RSA key is outside 2048..8192 bits");
    }
  }
  switch (signature_nid(cert)) {
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384:
      return {};
    default:
      return fail(Code::UntrustedSigner, "certificate " + cn() + " signature algorithm is unsupported");
  }
}

// Two decimal digits at `p`.
bool two_digits(std::string_view s, std::size_t p, unsigned& out) {
  if (p + 2 > s.size() || s[p] < '0' || s[p] > '9' || s[p + 1] < '0' || s[p + 1] > '9') return false;
  out = static_cast<unsigned>((s[p] - '0') * 10 + (s[p + 1] - '0'));
  return true;
}

// Seconds since the epoch of an RFC 3339 date-time; none when the text is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  unsigned c1 = 0, c2 = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (s.size() < 20 || !two_digits(s, 0, c1) || !two_digits(s, 2, c2) || s[4] != '-' || !two_digits(s, 5, mo) ||
      s[7] != '-' || !two_digits(s, 8, d) || (s[10] != 'T' && s[10] != 't') || !two_digits(s, 11, h) || s[13] != ':' ||
      !two_digits(s, 14, mi) || s[16] != ':' || !two_digits(s, 17, sec))
    return std::nullopt;
  const int year = static_cast<int>(c1 * 100 + c2);
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(year, mo) || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // A leap second counts as the second before it.
  if (sec == 60) sec = 59;
  std::size_t p = 19;
  if (p < s.size() && s[p] == '.') {
    std::size_t digits = 0;
    while (++p < s.size() && s[p] >= '0' && s[p] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    unsigned oh = 0, om = 0;
    if (!two_digits(s, p + 1, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !two_digits(s, p + 4, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (s[p] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  return days_from_civil(year, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
}

}  // namespace

std::string_view role_name(Role role) {
  switch (role) {
    case Role::ReleaseSigner:
      return "vantrel-release-signer";
    case Role::TrustListSigner:
      return "vantrel-trust-list-signer";
  }
  return {};
}

zorvik::Result<std::uint64_t> unix_time(std::string_view text) {
  auto secs = parse_rfc3339(text);
  if (!secs) return fail(Code::Malformed, "time " + zorvik::quoted(text) + " is not RFC 3339");
  return *secs < 0 ? 0 : static_cast<std::uint64_t>(*secs);
}

std::optional<std::string> subject_attribute(const X509* cert, int nid) {
  if (!cert) return std::nullopt;
  const X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  if (!readable_string(value)) return std::nullopt;
  return std::string(string_bytes(value));
}

std::string common_name(const X509* cert) {
  return subject_attribute(cert, NID_commonName).value_or("");
}

bool has_code_signing(const X509* cert) {
  if (!cert) return false;
  int crit = 0;
  std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &crit, nullptr)));
  ERR_clear_error();
  if (!eku) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i)) == NID_code_sign) return true;
  }
  return false;
}

std::optional<std::string> spki_der(std::string_view cert_der) {
  // The certificate must read as a whole; its key is then taken as it is
  // encoded, not as a decoder would write it back.
  if (!der::read_certificate(cert_der)) return std::nullopt;
  der::Reader top(cert_der);
  auto cert = top.expect(der::kSequence);
  if (!cert) return std::nullopt;
  der::Reader c(cert->content);
  auto tbs = c.expect(der::kSequence);
  if (!tbs) return std::nullopt;
  der::Reader t(tbs->content);
  t.next_if(0xa0);                        // version
  for (int skip = 0; skip < 5; ++skip) {  // serial, signature, issuer, validity, subject
    if (!t.next()) return std::nullopt;
  }
  auto spki = t.next_tlv(der::kSequence);
  if (!spki) return std::nullopt;
  return std::string(*spki);
}

zorvik::Status supported_cert(std::string_view cert_der) {
  auto cert = crypto::parse_cert(cert_der);
  if (!cert) return fail(Code::UntrustedSigner, "certificate does not parse");
  return supported(cert.get());
}

std::expected<std::vector<std::string>, PathError> verify_path(std::string_view leaf_der,
                                                               const std::vector<std::string>& intermediates,
                                                               const std::vector<std::string>& anchors,
                                                               const std::vector<std::string>& crls,
                                                               std::uint64_t time) {
  const unsigned char* p = bytes_of(leaf_der);
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())));
  ERR_clear_error();
  if (!leaf || p != bytes_of(leaf_der) + leaf_der.size()) return std::unexpected(other("certificate does not parse"));
  std::vector<CrlPtr> parsed_crls;
  for (const auto& der : crls) {
    if (auto crl = parse_crl(der)) parsed_crls.push_back(std::move(crl));
  }
  return validate(leaf.get(), leaf_der, parse_all(intermediates), parse_all(anchors), parsed_crls, time);
}

CodesignError map_path_error(const PathError& error, std::string_view context) {
  switch (error.kind) {
    case PathError::Kind::Time:
      return {Code::SignerExpired, std::nullopt, std::string(context) + ": " + error.name};
    case PathError::Kind::Revoked:
      return {Code::SignerRevoked, std::nullopt, std::string(context) + " is revoked by its issuer's CRL"};
    case PathError::Kind::NoIssuer:
    case PathError::Kind::Other:
      break;
  }
  return {Code::UntrustedSigner, std::nullopt, std::string(context) + ": " + error.name};
}

zorvik::Result<VerifiedChain> verify_vantrel_chain(const std::vector<std::string>& signer_chain,
                                                   const std::vector<std::string>& extra_intermediates,
                                                   const wire::AnchorState& anchors,
                                                   const std::vector<std::string>& crls, std::uint64_t now, Role role) {
  std::vector<std::string> chain_der;
  chain_der.reserve(signer_chain.size());
  for (const auto& entry : signer_chain) {
    auto der = crypto::b64(entry);
    if (!der) return fail(Code::UntrustedSigner, "signer chain is not base64");
    chain_der.push_back(std::move(*der));
  }
  if (chain_der.empty()) return fail(Code::UntrustedSigner, "signer chain is empty");

  const std::string& leaf_der = chain_der.front();
  const unsigned char* p = bytes_of(leaf_der);
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())));
  ERR_clear_error();
  if (!leaf || p != bytes_of(leaf_der) + leaf_der.size()) {
    return fail(Code::UntrustedSigner, "signer certificate does not parse");
  }
  const std::string cn = zorvik::quoted(common_name(leaf.get()));
  if (is_ca(leaf.get())) return fail(Code::UntrustedSigner, "signer " + cn + " is a CA certificate");
  if (!holds_role(leaf.get(), role_name(role))) {
    return fail(Code::UntrustedSigner, "signer " + cn + " is not a " + std::string(role_name(role)));
  }
  if (!has_code_signing(leaf.get())) return fail(Code::UntrustedSigner, "signer " + cn + " lacks the codeSigning EKU");
  if (crypto::spki_kind(X509_get_X509_PUBKEY(leaf.get())) != crypto::KeyKind::P256) {
    return fail(Code::UntrustedSigner, "signer " + cn + " key is not ECDSA P-256");
  }

  std::vector<std::string> roots;
  roots.reserve(anchors.roots.size());
  for (const auto& r : anchors.roots) roots.push_back(ZV_TRY(crypto::b64(r)));
  if (roots.empty()) return fail(Code::UntrustedSigner, "no root anchors");

  std::vector<std::string> intermediates(chain_der.begin() + 1, chain_der.end());
  for (const auto& extra : extra_intermediates) {
    if (auto der = crypto::b64(extra)) intermediates.push_back(std::move(*der));
  }

  std::vector<CrlPtr> parsed_crls;
  parsed_crls.reserve(crls.size());
  for (const auto& der : crls) {
    auto crl = parse_crl(der);
    if (!crl) return fail(Code::UntrustedSigner, "CRL does not parse");
    parsed_crls.push_back(std::move(crl));
  }

  auto parsed_intermediates = parse_all(intermediates);
  auto parsed_roots = parse_all(roots);
  auto path = validate(leaf.get(), leaf_der, parsed_intermediates, parsed_roots, parsed_crls, now);
  if (!path) return fail(map_path_error(path.error(), "signer chain"));

  // Each certificate of the path is already parsed among the inputs.
  auto parsed_of = [&](const std::string& der) -> const X509* {
    if (der == leaf_der) return leaf.get();
    for (const auto* list : {&parsed_intermediates, &parsed_roots}) {
      for (const auto& c : *list) {
        if (c.der == der) return c.cert.get();
      }
    }
    return nullptr;
  };
  for (const auto& der : *path) {
    const X509* cert = parsed_of(der);
    if (cert) {
      ZV_TRY(supported(cert));
    } else {
      ZV_TRY(supported_cert(der));
    }
  }
  return VerifiedChain{leaf_der, std::move(*path)};
}

std::vector<std::string> signer_fingerprints(const std::vector<std::string>& path) {
  std::vector<std::string> out;
  out.reserve(path.size() * 2);
  for (const auto& der : path) {
    out.push_back(crypto::sha256_hex(der));
    if (auto spki = spki_der(der)) out.push_back(crypto::sha256_hex(*spki));
  }
  return out;
}

zorvik::Status check_revoked(const std::vector<std::string>& fingerprints, std::string_view artifact_sha256,
                             const std::vector<wire::Revocation>& revocations) {
  for (const auto& r : revocations) {
    if (r.type != "key" && r.type != "certificate") continue;
    if (std::find(fingerprints.begin(), fingerprints.end(), r.sha256) != fingerprints.end()) {
      return fail(Code::SignerRevoked, "signer " + r.sha256 + " is revoked: " + r.reason);
    }
  }
  if (!artifact_sha256.empty()) {
    for (const auto& r : revocations) {
      if (r.type == "artifact" && r.sha256 == artifact_sha256) {
        return fail(Code::ArtifactRevoked, "artifact " + r.sha256 + " is revoked: " + r.reason);
      }
    }
  }
  return {};
}

std::optional<Code> revoked_for_install(std::string_view artifact_sha256, const std::vector<std::string>& fingerprints,
                                        std::int64_t trust_list_version,
                                        const std::vector<wire::Revocation>& revocations) {
  for (const auto& r : revocations) {
    if (r.effective_from_version > trust_list_version) continue;
    if (r.type == "artifact" && r.sha256 == artifact_sha256) return Code::ArtifactRevoked;
    if ((r.type == "certificate" || r.type == "key") &&
        std::find(fingerprints.begin(), fingerprints.end(), r.sha256) != fingerprints.end())
      return Code::SignerRevoked;
  }
  return std::nullopt;
}

}  // namespace zorvik_agent::trust::codesign::chain
