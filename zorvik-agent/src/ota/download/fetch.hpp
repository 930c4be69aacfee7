#pragma once
// The verified artefact fetch: every artefact a deployment uses reaches the
// device through `download_verified_artifact_for_session`, which reuses a
// staged copy after checking it again, or downloads the artefact whole or in
// signed, resumable chunks, verifies it and records it as staged. Also the
// block check that every consumer of an artefact runs on a file's digest.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "artifact/verify.hpp"
#include "common/error.hpp"
#include "ota/download/download.hpp"
#include "ota/manifest/blocks.hpp"
#include "ota/state/state_store.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::ota::download {

struct FetchedArtifact {
  std::filesystem::path path;  // the staged file, named by the lowercase hex digest
  std::string digest;          // 32 raw bytes
};

// Fetches and verifies the artefact of `block` from `url` into `staging_dir`
// (created on demand) and records it as staged, pinned for `session` when one
// is given. A staged copy whose file still matches and passes
// `verify_cached_artifact_file` is returned without any request. Two fetches
// of one digest in this process run one after the other. A whole download
// is written to "<digest>.part" and takes the digest's name only once
// verified; a failed one is removed at once, as is a chunked file that fails
// its final check (a chunked file that stops part-way keeps its verified
// chunks for the next fetch). `limits` bound every request of the fetch.
zorvik::Result<FetchedArtifact> download_verified_artifact_for_session(
    DataDownloader& downloader, state::OtaStateStore& store, const trust::signing::TrustSet& trust,
    const std::filesystem::path& staging_dir, const manifest::ArtifactBlock& block, std::string_view url,
    bool allow_insecure_http, std::optional<std::string_view> session, const DownloadLimits& limits = {});

// What a whole download is written to until it is verified.
inline constexpr std::string_view kPartialSuffix = ".part";
std::filesystem::path partial_download_path(const std::filesystem::path& dest);

// Removes the "<digest>.part" files a crash left in `ota_dir` and in the
// folders directly under it; returns how many went.
std::size_t sweep_partial_downloads(const std::filesystem::path& ota_dir);

// The block check every consumer of an artefact runs on a file's digest.
using artifact::verify_artifact_block;
using artifact::verify_cached_artifact_file;

// Records a verified file as staged (upsert keyed by the digest), and pins it
// for `session` when one is given.
zorvik::Status register_staged_artifact(state::OtaStateStore& store, const manifest::ArtifactBlock& block,
                                        const std::filesystem::path& path, std::string_view digest,
                                        std::optional<std::string_view> session);

}  // namespace zorvik_agent::ota::download
