#include "keystore/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include <fmt/format.h>

#include "common/openssl.hpp"
#include "common/text.hpp"

namespace zorvik_core::keystore {
namespace {

std::string_view asn1_text(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}

zorvik::Result<int64_t> unix_seconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return zorvik::fail("parse cert: invalid validity time");
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

zorvik::Result<zorvik::ossl::X509Ptr> first_certificate(std::string_view pem_text) {
  using namespace zorvik::ossl;
  BioPtr bio = memory_bio(pem_text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
    return zorvik::fail(fmt::format("parse pem: {}", last_error("no PEM block found")));
  OsslMem n(name), h(header), d(data);
  const unsigned char* p = data;
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  if (!cert) return zorvik::fail(fmt::format("parse cert: {}", last_error("not a DER X.509 certificate")));
  return cert;
}

zorvik::Result<LeafSummary> parse_leaf_summary(std::string_view pem_text) {
  zorvik::ossl::X509Ptr cert = ZV_TRY(first_certificate(pem_text));
  LeafSummary out;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0) {
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    int type = ASN1_STRING_type(v);
    bool text_kind = type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING || type == V_ASN1_NUMERICSTRING ||
                     type == V_ASN1_IA5STRING;
    if (text_kind && zorvik::is_valid_utf8(asn1_text(v))) out.common_name = std::string(asn1_text(v));
  }
  out.not_before = ZV_TRY(unix_seconds(X509_get0_notBefore(cert.get())));
  out.not_after = ZV_TRY(unix_seconds(X509_get0_notAfter(cert.get())));
  return out;
}

}  // namespace zorvik_core::keystore
