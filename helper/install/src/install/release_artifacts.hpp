#pragma once
// The files the signed release documents vouch for: the agent and launcher
// carried in the app bundle beside their signed receipt, copied into the
// install root without following links and without ever overwriting, and
// the app archive named by the feed, downloaded into staging and checked.
// Every failure is a thrown LumbraFailure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session/release.hpp"

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;

// Where a helper at <bundle>/Contents/Helpers/zorvik-lumbra-helper finds
// what its bundle carries in Contents/Resources.
struct BundledResources {
  std::string receipt;   // initial-release.json
  std::string agent;     // zorvik-agent
  std::string launcher;  // zorvik-launcher
};

// Path arithmetic only (the path normalised lexically first); none for a
// helper anywhere else, under another name, or a relative path.
std::optional<BundledResources> bundledResourceURLs(const std::string& helperPath);

// The signed receipt carried in the helper's bundle, checked with the
// environment's verifier and clock: for the environment's architecture
// exactly one agent and one launcher, whose minimum helper version this
// helper meets; with `checkFiles`, the two bundled files match their records
// by kind, size, digest and header architecture. Nothing when the helper is
// not in a bundle or the bundle has no receipt.
std::optional<BundledPair> bundledInitialPair(const LumbraEnvironment& env, bool checkFiles);

// Copies the checked file `from` to the new file `to` (mode 0755, flushed):
// `to`'s folder is made (0700, one level) when missing and must then be an
// owner-only folder of the user, and nothing may stand at `to`, not even a
// dangling link. The digest is taken over the bytes written, so a source
// changing after its check gives no copy. After a failure no `to` remains
// that this call made, and one that was there is untouched.
void copyVerifiedBinary(const std::filesystem::path& from, const std::filesystem::path& to,
                        const ReleaseArtifact& artifact, const std::string& architecture);

// The app archive's name in the install root's staging folder.
inline constexpr std::string_view kStagedAppArchive = "zorvik-lumbra-app.zip";

// Downloads the accepted app archive to staging/zorvik-lumbra-app.zip under
// the layout's root (whatever stood there removed first), once more from the
// alternate host after a "NETWORK" failure, and checks its kind, size and
// digest. The staged path; after a failure no archive stays there.
std::filesystem::path stageAppZip(const LumbraEnvironment& env, const InstallLayout& layout,
                                  const ReleaseArtifact& artifact);

namespace release_copy {
// The stream copy behind copyVerifiedBinary, without its checks: `from`
// (not a link) to a file created exclusively at `to` with `mode`, through one
// 1 MiB buffer, refusing the bytes past `expectedSize` before they are
// hashed or written, and a short or differently hashed copy at the end.
void streamCopyNoFollow(const std::filesystem::path& from, const std::filesystem::path& to, std::int64_t expectedSize,
                        const std::string& expectedSHA256, std::uint16_t mode);
}  // namespace release_copy

}  // namespace zorvik::lumbra
