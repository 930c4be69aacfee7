// The strict JSON reader, used for every JSON document from outside.
//
// Properties: the plain and the order-keeping readers agree on what they
// accept and on the error text; a document read and written out reads back
// as the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto plain = zorvik::parse_json_strict(text);
  auto ordered = zorvik::parse_ordered_json_strict(text);
  FUZZ_CHECK(plain.has_value() == ordered.has_value());
  if (!plain) {
    FUZZ_CHECK(plain.error().message() == ordered.error().message());
    return 0;
  }

  auto written = plain->dump();
  auto again = zorvik::parse_json_strict(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *plain);
  (void)zorvik::json_type_name(*plain);

  auto written_ordered = ordered->dump();
  auto again_ordered = zorvik::parse_ordered_json_strict(written_ordered);
  FUZZ_CHECK(again_ordered.has_value());
  FUZZ_CHECK(again_ordered->dump() == written_ordered);
  auto as_plain = zorvik::parse_json_strict(written_ordered);
  FUZZ_CHECK(as_plain.has_value());
  FUZZ_CHECK(*as_plain == *plain);
  return 0;
}
