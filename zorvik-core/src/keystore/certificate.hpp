#pragma once
// Facts read from a PEM certificate.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core::keystore {

struct LeafSummary {
  std::string common_name;
  int64_t not_before = 0;
  int64_t not_after = 0;
};

// Facts of the first certificate of a PEM text.
zorvik::Result<LeafSummary> parse_leaf_summary(std::string_view pem_text);

}  // namespace zorvik_core::keystore
