#include "artifact/chunks.hpp"

#include <fmt/format.h>

#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::artifact::chunks {

namespace {

using namespace zorvik::json_table;
using zorvik::fail;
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

constexpr auto kChunkEntry = json_fields(  //
    "ChunkEntry",                          //
    json_field("index", &ChunkEntry::index), json_field("offset", &ChunkEntry::offset),
    json_field("size", &ChunkEntry::size), json_field("sha256", &ChunkEntry::sha256));

constexpr auto kChunkManifest = json_fields(  //
    "ChunkManifest",                          //
    json_field("artifact_id", &ChunkManifest::artifact_id), json_field("total_size", &ChunkManifest::total_size),
    json_field("chunk_size", &ChunkManifest::chunk_size), json_field("chunks", &ChunkManifest::chunks),
    json_field("merkle_root", &ChunkManifest::merkle_root), json_field("signatures", &ChunkManifest::signatures));

}  // namespace

ZV_JSON_RECORD(ChunkEntry, kChunkEntry)
ZV_JSON_RECORD(ChunkManifest, kChunkManifest)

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
