#pragma once
// Facts read from a PEM certificate.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/openssl.hpp"

namespace zorvik_core::keystore {

struct LeafSummary {
  std::string common_name;
  int64_t not_before = 0;
  int64_t not_after = 0;
};

// The first PEM block of a text, read as an X.509 certificate ("parse pem: …"
// or "parse cert: …" when it is not one).
zorvik::Result<zorvik::ossl::X509Ptr> first_certificate(std::string_view pem_text);

// Facts of the first certificate of a PEM text.
zorvik::Result<LeafSummary> parse_leaf_summary(std::string_view pem_text);

}  // namespace zorvik_core::keystore
