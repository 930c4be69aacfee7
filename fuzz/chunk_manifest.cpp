// The chunk manifest of a large artefact comes from the network (inline in a
// plan or fetched from the artefact's URL) and is read before any of its
// signatures can be checked.
//
// Properties: a manifest that parses writes back to text that parses to the
// same record; when its root recomputes, the root is the manifest's own
// `merkle_root` and the written-back record gives the same root.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "artifact/chunks.hpp"
#include "check.hpp"
#include "common/json_record.hpp"

namespace chunks = zorvik_agent::artifact::chunks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = chunks::parse_chunk_manifest(text);
  if (!manifest) return 0;

  zorvik::JsonWriter out;
  manifest->write(out);
  auto again = chunks::parse_chunk_manifest(out.take());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *manifest);

  auto root = chunks::recompute_merkle_root(*manifest);
  if (!root) return 0;
  FUZZ_CHECK(root->size() == 32);
  auto named = chunks::decode_chunk_digest(manifest->merkle_root);
  FUZZ_CHECK(named.has_value() && *named == *root);
  auto root_again = chunks::recompute_merkle_root(*again);
  FUZZ_CHECK(root_again.has_value() && *root_again == *root);
  return 0;
}
