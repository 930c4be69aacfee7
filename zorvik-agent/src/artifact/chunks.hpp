#pragma once
// The chunk manifest of a large artefact: its chunks with their byte ranges
// and SHA-256 digests, and a Merkle root over those digests that organisation
// roles sign (subject "merkle_root"). The downloader fetches and checks the
// chunks one by one against it. Everything here is pure: no state, no log.
//
// Reading rules (both records): a JSON object or an array of the members in
// declaration order; other members are ignored; a member given twice or a
// required member missing is an error naming it. Integers carry no fraction
// or exponent.
//
// Merkle tree: the leaves are the decoded chunk digests in list order; a
// parent is SHA-256(left || right), 64 bytes with no prefix; a level with an
// odd count pairs its last node with itself; one chunk's root is its digest.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "trust/signing/artifact_signature.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::artifact::chunks {

struct ChunkEntry {
  std::int32_t index = 0;    // position from 0
  std::uint64_t offset = 0;  // first byte of the chunk in the artefact
  std::uint64_t size = 0;    // never 0 in a valid manifest
  std::string sha256;        // hex text of 32 bytes, as given (either case)
  bool operator==(const ChunkEntry&) const = default;

  static zorvik::Result<ChunkEntry> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

struct ChunkManifest {
  std::string artifact_id;  // keys the resumable-download progress rows
  std::uint64_t total_size = 0;
  std::uint64_t chunk_size = 0;  // nominal; every entry carries its own size
  std::vector<ChunkEntry> chunks;
  std::string merkle_root;  // hex text of the 32-byte root, as given
  std::vector<trust::signing::ArtifactSignature> signatures;
  bool operator==(const ChunkManifest&) const = default;

  static zorvik::Result<ChunkManifest> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

// One JSON document that is the whole of `text` (white space around it
// allowed). Any failure: "parse chunk manifest JSON" over the reader's error.
zorvik::Result<ChunkManifest> parse_chunk_manifest(std::string_view text);

// Hex text of 32 bytes, either case, white space around it ignored. Not hex:
// "decode chunk sha256 hex" over the decoder's error; another length:
// "chunk digest must be 32 bytes, got N".
zorvik::Result<std::string> decode_chunk_digest(std::string_view text);

// The root of the tree over `leaves` (each 32 bytes); `leaves` must not be
// empty.
std::string merkle_root_of(const std::vector<std::string>& leaves);

// Checks the chunk list (indexes 0, 1, 2 ... in order, each chunk starting
// where the one before ends, none empty, sizes adding up to total_size, all
// before any digest is decoded), builds the tree and compares its root with
// merkle_root. Returns the 32-byte root.
zorvik::Result<std::string> recompute_merkle_root(const ChunkManifest& manifest);

// recompute_merkle_root, then the role-bound signatures over the root with the
// subject "merkle_root" (at least one signature record required). Returns the
// 32-byte root.
zorvik::Result<std::string> verify_chunk_manifest(const ChunkManifest& manifest, const trust::signing::TrustSet& trust);

}  // namespace zorvik_agent::artifact::chunks
