#pragma once
// The check every use of an artefact makes on a file's digest: the block's
// checksum, attestation and role signatures under the trust set as given, and
// for chunked artefacts the Merkle root and chunk manifest; with the helpers
// the chunked download shares.

#include <filesystem>
#include <string>
#include <string_view>

#include "artifact/artifact_block.hpp"
#include "artifact/chunks.hpp"
#include "common/error.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::artifact {

// Whether a file with this 32-byte `digest` is the artefact `block` names and
// is signed as the trust set requires.
zorvik::Status verify_artifact_block(const ArtifactBlock& block, std::string_view digest,
                                     const trust::signing::TrustSet& trust);

// `verify_artifact_block`, and for a chunked artefact under code-signing
// trust, every chunk of the file at `path` against the block's inline chunk
// manifest.
zorvik::Status verify_cached_artifact_file(const ArtifactBlock& block, std::string_view digest,
                                           const trust::signing::TrustSet& trust, const std::filesystem::path& path);

// What decides the fetch mode and the block check: S, M and R.
struct BlockShape {
  bool merkle_signature = false;  // S: a signature with the subject "merkle_root"
  bool inline_manifest = false;   // M: the block carries its chunk manifest
  bool attested_root = false;     // R: the attestation names a Merkle root
};
BlockShape shape_of(const ArtifactBlock& block);
std::string attested_root_text(const ArtifactBlock& block);
zorvik::Result<chunks::ChunkManifest> inline_manifest(const ArtifactBlock& block);

// Whether the `entry.size` bytes at `entry.offset` of the file are the
// entry's bytes. A file that ends first, or a failed read, answers false.
zorvik::Result<bool> chunk_bytes_verify(int fd, const chunks::ChunkEntry& entry);

}  // namespace zorvik_agent::artifact
