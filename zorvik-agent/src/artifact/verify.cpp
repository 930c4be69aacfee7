#include "artifact/verify.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "artifact/attested_block.hpp"
#include "common/fs.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "trust/codesign/error.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::artifact {

using chunks::ChunkEntry;
using chunks::ChunkManifest;
using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

namespace {

// Chunks on disk are hashed in blocks of this size.
constexpr std::size_t kHashBlock = 1 << 20;

}  // namespace

BlockShape shape_of(const ArtifactBlock& block) {
  BlockShape s;
  s.merkle_signature = std::any_of(block.signatures.begin(), block.signatures.end(),
                                   [](const auto& sig) { return sig.subject == "merkle_root"; });
  s.inline_manifest = block.chunk_manifest.has_value() && !block.chunk_manifest->is_null();
  s.attested_root = block.attestation && !block.attestation->merkle_root.empty();
  return s;
}

std::string attested_root_text(const ArtifactBlock& block) {
  return block.attestation ? block.attestation->merkle_root : std::string();
}

Result<ChunkManifest> inline_manifest(const ArtifactBlock& block) {
  return chunks::parse_chunk_manifest(block.chunk_manifest->dump());
}

Result<bool> chunk_bytes_verify(int fd, const ChunkEntry& entry) {
  if (::lseek(fd, static_cast<off_t>(entry.offset), SEEK_SET) < 0)
    return fail(Error::from_errno(fmt::format("seek to verify chunk {}", entry.index), errno));
  zorvik::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail("SHA-256 context could not be set up");
  auto block = std::make_unique_for_overwrite<unsigned char[]>(kHashBlock);
  std::uint64_t left = entry.size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kHashBlock));
    const ssize_t n = ::read(fd, block.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    EVP_DigestUpdate(ctx.get(), block.get(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  std::string digest(32, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len);
  return zorvik::hex_lower(digest) == zorvik::ascii_lower(entry.sha256);
}

Status verify_artifact_block(const ArtifactBlock& block, std::string_view digest,
                             const trust::signing::TrustSet& trust) {
  ZV_TRY(trust::signing::verify_checksum(digest, block.sha256));
  if (trust.codesign) {
    ZV_TRY(verify_block(*trust.codesign, block, zorvik::unix_seconds_now()));
    const BlockShape shape = shape_of(block);
    if (!shape.merkle_signature && !shape.inline_manifest && !shape.attested_root)
      return trust::signing::verify_org_role_signatures(trust, digest, block.signatures, "object_sha256");

    auto attested = zorvik::hex_decode(attested_root_text(block));
    if (!attested || attested->size() != 32)
      return trust::codesign::fail(trust::codesign::Code::SignatureInvalid,
                                   "chunked artifact has no attested merkle root");
    if (!shape.inline_manifest)
      return trust::signing::verify_org_role_signatures(trust, *attested, block.signatures, "merkle_root");
    const ChunkManifest manifest = ZV_TRY(inline_manifest(block));
    auto root = chunks::recompute_merkle_root(manifest);
    if (!root)
      return trust::codesign::fail(trust::codesign::Code::SignatureInvalid,
                                   "invalid chunk manifest: " + root.error().render());
    if (*root != *attested)
      return trust::codesign::fail(trust::codesign::Code::SignatureInvalid,
                                   "chunk manifest merkle root does not match the attestation");
    return trust::signing::verify_org_role_signatures(trust, *attested, manifest.signatures, "merkle_root");
  }

  if (block.signatures.empty()) return fail("artifact signatures are required");
  for (const auto& sig : block.signatures)
    if (sig.subject != "object_sha256" && sig.subject != "merkle_root")
      return fail("unsupported artifact signature subject: " + sig.subject);
  return trust::signing::verify_role_bound_signatures(trust, digest, block.signatures, "object_sha256");
}

Status verify_cached_artifact_file(const ArtifactBlock& block, std::string_view digest,
                                   const trust::signing::TrustSet& trust, const std::filesystem::path& path) {
  ZV_TRY(verify_artifact_block(block, digest, trust));
  if (!trust.codesign || attested_root_text(block).empty()) return {};
  if (!shape_of(block).inline_manifest) return fail("chunked cache entry has no inline manifest");
  const ChunkManifest manifest = ZV_TRY(inline_manifest(block));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno("stat " + path.string(), errno));
  if (static_cast<std::uint64_t>(st.st_size) != manifest.total_size)
    return fail("cached chunked artifact size differs from signed manifest");
  zorvik::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(Error::from_errno("open " + path.string(), errno));
  for (const ChunkEntry& entry : manifest.chunks)
    if (!ZV_TRY(chunk_bytes_verify(file.get(), entry)))
      return fail(fmt::format("cached chunk {} differs from signed manifest", entry.index));
  return {};
}

}  // namespace zorvik_agent::artifact
