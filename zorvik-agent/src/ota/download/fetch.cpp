#include "ota/download/fetch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "artifact/attested_block.hpp"
#include "artifact/chunks.hpp"
#include "artifact/verify.hpp"
#include "common/digest.hpp"
#include "common/file_digest.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/process.hpp"
#include "trust/codesign/attestation.hpp"
#include "trust/codesign/error.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::ota::download {

namespace chunks = zorvik_agent::artifact::chunks;
using artifact::attested_root_text;
using artifact::BlockShape;
using artifact::chunk_bytes_verify;
using artifact::inline_manifest;
using artifact::shape_of;
using chunks::ChunkEntry;
using chunks::ChunkManifest;
using manifest::ArtifactBlock;
using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

namespace {

// A chunk manifest fetched from the artefact's URL is held whole; a longer
// body is refused.
constexpr std::uint64_t kMaxChunkManifestBytes = std::uint64_t{4} << 20;
// Attempts at a chunk whose answer has the wrong length or digest.
constexpr int kChunkAttempts = 3;

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// One lock per digest: two fetches of one artefact in this process never
// write its file and progress rows at the same time.
std::shared_ptr<std::mutex> digest_lock(const std::string& digest_hex) {
  static std::mutex registry_mutex;
  static auto* registry = new std::map<std::string, std::weak_ptr<std::mutex>>();
  std::lock_guard guard(registry_mutex);
  std::erase_if(*registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*registry)[digest_hex];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

// The checks of a chunk manifest before any chunk is fetched. Returns its
// 32-byte root.
Result<std::string> check_manifest(const ArtifactBlock& block, const ChunkManifest& manifest,
                                   const trust::signing::TrustSet& trust) {
  if (!trust.codesign) return chunks::verify_chunk_manifest(manifest, trust);
  ZV_TRY(artifact::verify_block(*trust.codesign, block, zorvik::unix_seconds_now()));
  std::string root = ZV_TRY(chunks::recompute_merkle_root(manifest));
  // Compared as text: the attestation must name the root exactly as written.
  if (zorvik::hex_lower(root) != attested_root_text(block))
    return trust::codesign::fail(trust::codesign::Code::SignatureInvalid,
                                 "chunk manifest merkle root does not match the attestation");
  ZV_TRY(trust::signing::verify_org_role_signatures(trust, root, manifest.signatures, "merkle_root"));
  return root;
}

Status write_at(int fd, std::uint64_t offset, std::string_view bytes) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(Error::from_errno("seek chunk offset", errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno("write chunk", errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The bytes of one chunk from the artefact's URL, retried while the answer
// has the wrong length or digest; a failed request ends the fetch at once.
Result<std::string> fetch_chunk(DataDownloader& downloader, std::string_view url, const ChunkEntry& entry,
                                Redirects redirects, const DownloadLimits& limits) {
  const std::string want = zorvik::ascii_lower(entry.sha256);
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt + 1 == kChunkAttempts;
    auto bytes = downloader.download_range(url, entry.offset, entry.size, redirects, limits);
    if (!bytes)
      return fail(
          std::move(bytes.error())
              .context(fmt::format("download chunk {} offset {} size {}", entry.index, entry.offset, entry.size)));
    if (bytes->size() != entry.size) {
      if (last)
        return fail(fmt::format("chunk {} size mismatch: got {} want {}", entry.index, bytes->size(), entry.size));
      continue;
    }
    if (zorvik::sha256_hex(*bytes) != want) {
      if (last) return fail(fmt::format("chunk {} sha256 mismatch", entry.index));
      continue;
    }
    return std::move(*bytes);
  }
}

// Removes a file whose bytes were not verified; a failure is logged, since
// the fetch has failed already.
void remove_unverified(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    zorvik::log::warn("zorvik_agent::ota::download", "could not remove an unverified download",
                      {{"path", path.string()}, {"err", ec.message()}});
}

// The resumable chunk loop: chunks recorded as verified are re-hashed on disk
// and kept when they still match; the others are fetched, written in place,
// flushed and recorded one by one. Returns the file's 32-byte digest.
Result<std::string> download_chunked_artifact(DataDownloader& downloader, state::OtaStateStore& store,
                                              const ArtifactBlock& block, const ChunkManifest& manifest,
                                              std::string_view url, bool allow_insecure_http,
                                              const DownloadLimits& limits, const std::filesystem::path& dest) {
  ZV_TRY(validate_url(url, allow_insecure_http));
  const Redirects redirects = redirects_for(allow_insecure_http);
  const std::set<std::int32_t> done = ZV_TRY(store.list_verified_chunks(manifest.artifact_id));
  zorvik::UniqueFd file(::open(dest.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(Error::from_errno("open chunked artifact " + dest.string(), errno));
  if (::ftruncate(file.get(), static_cast<off_t>(manifest.total_size)) != 0)
    return fail(Error::from_errno("preallocate " + dest.string(), errno));

  for (const ChunkEntry& entry : manifest.chunks) {
    if (done.contains(entry.index) && ZV_TRY(chunk_bytes_verify(file.get(), entry))) continue;
    const std::string bytes = ZV_TRY(fetch_chunk(downloader, url, entry, redirects, limits));
    ZV_TRY(write_at(file.get(), entry.offset, bytes));
    if (::fdatasync(file.get()) != 0) return fail(Error::from_errno("sync chunk", errno));
    ZV_TRY(store.mark_chunk_verified(manifest.artifact_id, entry.index));
  }
  if (::fdatasync(file.get()) != 0) return fail(Error::from_errno("sync artifact file", errno));

  // The chunks are signed through the Merkle root; the whole file must also
  // be the size the manifest names and the digest the block names.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(Error::from_errno("stat chunked artifact " + dest.string(), errno));
  // A file that fails these is of no use to a later fetch: it and its
  // progress go at once, so nothing unverified stays under the digest's name.
  auto discard = [&](Error e) -> Result<std::string> {
    file.reset();
    remove_unverified(dest);
    (void)store.clear_chunk_progress(manifest.artifact_id);
    return fail(std::move(e));
  };
  if (static_cast<std::uint64_t>(st.st_size) != manifest.total_size)
    return discard(Error(
        fmt::format("chunked artifact is {} bytes, the chunk manifest says {}", st.st_size, manifest.total_size)));
  auto digest = zorvik::sha256_file(dest);
  if (!digest) return discard(std::move(digest.error()));
  if (auto checked = trust::signing::verify_checksum(*digest, block.sha256); !checked)
    return discard(std::move(checked.error()));
  return std::move(*digest);
}

// Downloads the whole body of `url` into `part`, checks it against `block`
// and only then gives it the name `dest`. Whatever fails, `part` is gone.
Result<std::string> download_whole_artifact(DataDownloader& downloader, const ArtifactBlock& block,
                                            const trust::signing::TrustSet& trust, std::string_view url,
                                            bool allow_insecure_http, const DownloadLimits& limits,
                                            const std::filesystem::path& dest) {
  const std::filesystem::path part = partial_download_path(dest);
  auto verified = [&]() -> Result<std::string> {
    ZV_TRY(stream_url_to_file(downloader, url, part, redirects_for(allow_insecure_http), limits));
    std::string digest = ZV_TRY(zorvik::sha256_file(part));
    ZV_TRY(verify_artifact_block(block, digest, trust));
    std::error_code ec;
    std::filesystem::rename(part, dest, ec);
    if (ec) return fail(Error::from_code("rename verified download to " + dest.string(), ec));
    return digest;
  }();
  if (!verified) remove_unverified(part);
  return verified;
}

}  // namespace

Status register_staged_artifact(state::OtaStateStore& store, const ArtifactBlock& block,
                                const std::filesystem::path& path, std::string_view digest,
                                std::optional<std::string_view> session) {
  state::StagedArtifactRow row;
  row.sha256 = zorvik::hex_lower(digest);
  row.artifact_id = block.artifact_id;
  row.path = zorvik_core::platform::path_to_string(path);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  row.size_bytes = ec ? 0 : static_cast<std::int64_t>(size);
  row.verified_at = zorvik::rfc3339(zorvik::now());
  row.gc_protected = false;
  ZV_TRY(store.upsert_staged_artifact(row));
  if (session) ZV_TRY(store.pin_staged_digest_for_session(*session, row.sha256));
  return {};
}

Result<FetchedArtifact> download_verified_artifact_for_session(
    DataDownloader& downloader, state::OtaStateStore& store, const trust::signing::TrustSet& trust,
    const std::filesystem::path& staging_dir, const ArtifactBlock& block, std::string_view url,
    bool allow_insecure_http, std::optional<std::string_view> session, const DownloadLimits& limits) {
  const std::string want = zorvik::ascii_lower(block.sha256);
  if (!is_hex64(want)) return fail("artifact sha256 is not 64 hex characters");
  const auto lock = digest_lock(want);
  std::lock_guard guard(*lock);

  // A staged copy is reused only after it is hashed and checked again
  // against the trust of this moment.
  if (auto row = ZV_TRY(store.get_staged_artifact(want))) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(row->path, ec)) {
      const std::string digest = ZV_TRY(zorvik::sha256_file(row->path));
      if (zorvik::hex_lower(digest) == want && verify_cached_artifact_file(block, digest, trust, row->path))
        return FetchedArtifact{row->path, digest};
    }
  }

  ZV_TRY(validate_url(url, allow_insecure_http));
  std::error_code ec;
  std::filesystem::create_directories(staging_dir, ec);
  if (ec) return fail(Error::from_code("create staging dir", ec));
  const std::filesystem::path dest = staging_dir / want;

  const BlockShape shape = shape_of(block);
  const bool chunked = shape.merkle_signature || (trust.codesign && (shape.inline_manifest || shape.attested_root));
  std::string digest;
  if (chunked) {
    ChunkManifest manifest;
    if (shape.inline_manifest) {
      manifest = ZV_TRY(inline_manifest(block));
    } else {
      const std::string text =
          ZV_TRY_CTX(downloader.download(url, kMaxChunkManifestBytes, redirects_for(allow_insecure_http), limits),
                     fmt::format("fetch chunk manifest: {}", url));
      manifest = ZV_TRY(chunks::parse_chunk_manifest(text));
    }
    ZV_TRY(check_manifest(block, manifest, trust));
    digest =
        ZV_TRY(download_chunked_artifact(downloader, store, block, manifest, url, allow_insecure_http, limits, dest));
  } else {
    digest = ZV_TRY(download_whole_artifact(downloader, block, trust, url, allow_insecure_http, limits, dest));
  }

  ZV_TRY(store.clear_chunk_progress(block.artifact_id));
  ZV_TRY(register_staged_artifact(store, block, dest, digest, session));
  return FetchedArtifact{dest, digest};
}

std::filesystem::path partial_download_path(const std::filesystem::path& dest) {
  std::filesystem::path part = dest;
  part += kPartialSuffix;
  return part;
}

std::size_t sweep_partial_downloads(const std::filesystem::path& ota_dir) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  // The staging folders lie directly under ota_dir (one per deployment, and
  // the shared one); nothing deeper is a download's.
  std::vector<fs::path> dirs{ota_dir};
  for (fs::directory_iterator it(ota_dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  for (const auto& dir : dirs) {
    std::error_code dir_ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, dir_ec), end;
         !dir_ec && it != end; it.increment(dir_ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(kPartialSuffix) || !is_hex64(name.substr(0, name.size() - kPartialSuffix.size()))) continue;
      std::error_code file_ec;
      if (!it->is_regular_file(file_ec) || it->is_symlink(file_ec)) continue;
      if (fs::remove(it->path(), file_ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace zorvik_agent::ota::download
