#include "artifact/chunks.hpp"

#include <fmt/format.h>

#include "artifact/record_io.hpp"
#include "common/text.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::artifact::chunks {

namespace {

using zorvik::fail;
using zorvik::JsonNode;
using zorvik::JsonRecord;
using zorvik::JsonWriter;
using zorvik::Result;

constexpr std::size_t kDigestBytes = 32;
constexpr std::string_view kMerkleSubject = "merkle_root";

std::string parent_of(const std::string& left, const std::string& right) {
  std::string pair;
  pair.reserve(2 * kDigestBytes);
  pair += left;
  pair += right;
  return trust::signing::hash_for_signing(pair);
}

}  // namespace

Result<ChunkEntry> ChunkEntry::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"index", "offset", "size", "sha256"}, "ChunkEntry"));
  ChunkEntry e;
  e.index = ZV_TRY(r.required(0, zorvik::json_i32));
  e.offset = ZV_TRY(r.required(1, zorvik::json_u64));
  e.size = ZV_TRY(r.required(2, zorvik::json_u64));
  e.sha256 = ZV_TRY(r.required(3, zorvik::json_string));
  return e;
}

void ChunkEntry::write(JsonWriter& out) const {
  out.begin_object();
  out.member("index", index);
  out.key("offset").unsigned_integer(offset);
  out.key("size").unsigned_integer(size);
  out.member("sha256", sha256);
  out.end_object();
}

Result<ChunkManifest> ChunkManifest::read(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(
      node, {"artifact_id", "total_size", "chunk_size", "chunks", "merkle_root", "signatures"}, "ChunkManifest"));
  ChunkManifest m;
  m.artifact_id = ZV_TRY(r.required(0, zorvik::json_string));
  m.total_size = ZV_TRY(r.required(1, zorvik::json_u64));
  m.chunk_size = ZV_TRY(r.required(2, zorvik::json_u64));
  m.chunks = ZV_TRY(r.required(3, [](const JsonNode& n) { return zorvik::json_list(n, ChunkEntry::read); }));
  m.merkle_root = ZV_TRY(r.required(4, zorvik::json_string));
  m.signatures = ZV_TRY(
      r.required(5, [](const JsonNode& n) { return zorvik::json_list(n, trust::signing::ArtifactSignature::read); }));
  return m;
}

void ChunkManifest::write(JsonWriter& out) const {
  out.begin_object();
  out.member("artifact_id", artifact_id);
  out.key("total_size").unsigned_integer(total_size);
  out.key("chunk_size").unsigned_integer(chunk_size);
  artifact::io::always(out, "chunks", chunks);
  out.member("merkle_root", merkle_root);
  artifact::io::always(out, "signatures", signatures);
  out.end_object();
}

Result<ChunkManifest> parse_chunk_manifest(std::string_view text) {
  constexpr std::string_view kContext = "parse chunk manifest JSON";
  auto node = zorvik::parse_json_node(text);
  if (!node) return fail(std::move(node).error().context(std::string(kContext)));
  auto parsed = ChunkManifest::read(*node);
  if (!parsed) return fail(std::move(parsed).error().context(std::string(kContext)));
  return parsed;
}

Result<std::string> decode_chunk_digest(std::string_view text) {
  auto bytes = zorvik::hex_decode(zorvik::trim(text));
  if (!bytes) return fail(std::move(bytes).error().context("decode chunk sha256 hex"));
  if (bytes->size() != kDigestBytes) return fail(fmt::format("chunk digest must be 32 bytes, got {}", bytes->size()));
  return bytes;
}

std::string merkle_root_of(const std::vector<std::string>& leaves) {
  std::vector<std::string> level = leaves;
  while (level.size() > 1) {
    std::vector<std::string> up;
    up.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const std::string& right = i + 1 < level.size() ? level[i + 1] : level[i];
      up.push_back(parent_of(level[i], right));
    }
    level = std::move(up);
  }
  return level.empty() ? std::string() : std::move(level.front());
}

Result<std::string> recompute_merkle_root(const ChunkManifest& manifest) {
  if (manifest.chunks.empty()) return fail("chunk manifest has no chunks");
  std::uint64_t expected = 0;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const ChunkEntry& c = manifest.chunks[i];
    if (c.index < 0 || static_cast<std::size_t>(c.index) != i || c.offset != expected || c.size == 0) {
      return fail(fmt::format("chunk manifest has a gap, overlap, or out-of-order chunk at {}", i));
    }
    if (c.size > UINT64_MAX - expected) return fail("chunk manifest size overflow");
    expected += c.size;
  }
  if (expected != manifest.total_size) return fail("chunk manifest leaves unsigned bytes");

  std::vector<std::string> leaves;
  leaves.reserve(manifest.chunks.size());
  for (const ChunkEntry& c : manifest.chunks) leaves.push_back(ZV_TRY(decode_chunk_digest(c.sha256)));
  std::string root = merkle_root_of(leaves);

  auto signed_root = decode_chunk_digest(manifest.merkle_root);
  if (!signed_root) return fail(std::move(signed_root).error().context("decode merkle_root"));
  if (root != *signed_root) return fail("merkle root mismatch: recomputed tree does not match signed root");
  return root;
}

Result<std::string> verify_chunk_manifest(const ChunkManifest& manifest, const trust::signing::TrustSet& trust) {
  std::string root = ZV_TRY(recompute_merkle_root(manifest));
  if (manifest.signatures.empty()) return fail("chunk manifest signatures are required");
  ZV_TRY(trust::signing::verify_role_bound_signatures(trust, root, manifest.signatures, kMerkleSubject));
  return root;
}

}  // namespace zorvik_agent::artifact::chunks
