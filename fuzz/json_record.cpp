// The positioned JSON reader under the record readers, and the compact writer.
//
// Properties: a document it reads, written out, reads back as the same value
// and writes out the same again; where the strict reader also reads the
// document, both give the same value; the canonical text made while parsing
// takes exactly the documents the tree reader takes and equals the tree's
// value written out, with the outermost members where it says they stand.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace {

std::string written(const zorvik::Json& value) {
  zorvik::JsonWriter w;
  w.value(value);
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto node = zorvik::parse_json_node(text);
  auto canonical = zorvik::canonical_json_document(text);
  FUZZ_CHECK(node.has_value() == canonical.has_value());
  if (!node) {
    FUZZ_CHECK(node.error().render() == canonical.error().render());
    return 0;
  }
  auto value = zorvik::json_value_of(*node);

  auto once = written(value);
  FUZZ_CHECK(canonical->text == once);
  FUZZ_CHECK(canonical->is_object == value.is_object());
  if (canonical->is_object) {
    FUZZ_CHECK(canonical->members.size() == value.size());
    for (const auto& m : canonical->members) {
      FUZZ_CHECK(m.begin < m.value && m.value < m.end && m.end <= canonical->text.size());
      FUZZ_CHECK(value.contains(m.name));
      FUZZ_CHECK(canonical->text.substr(m.value, m.end - m.value) == written(value[m.name]));
    }
  }
  auto again = zorvik::parse_json_node(once);
  FUZZ_CHECK(again.has_value());
  auto value_again = zorvik::json_value_of(*again);
  FUZZ_CHECK(value_again == value);
  FUZZ_CHECK(written(value_again) == once);

  if (auto strict = zorvik::parse_json_strict(text)) FUZZ_CHECK(*strict == value);

  auto from_value = zorvik::json_node_from(value);
  FUZZ_CHECK(from_value.has_value());
  FUZZ_CHECK(zorvik::json_value_of(*from_value) == value);
  return 0;
}
