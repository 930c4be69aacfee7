#pragma once
// The update check behind `zorvik-agent version --check`: fetches the release
// manifest of a channel, caches the answer for a day, compares versions.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_agent::agent::update {

struct ManifestAsset {
  std::string url;
  std::string sha256;
};

struct Manifest {
  std::string version;
  std::string release_notes_url;
  std::map<std::string, ManifestAsset> assets;
};

struct UpdateStatus {
  std::string current_version;
  std::string latest_version;
  std::string release_notes_url;
  std::string channel;
  bool update_available = false;
};

// The release-manifest service this build asks (a build setting).
std::string default_base();

zorvik::Result<UpdateStatus> check(std::string_view channel, std::string_view current_version);
zorvik::Result<UpdateStatus> check_with_base(std::string_view base_url, std::string_view channel,
                                             std::string_view current_version);
zorvik::Result<std::filesystem::path> cache_path();
bool is_update_available(std::string_view current, std::string_view latest);
std::string strip_build_meta(std::string_view text);
struct VersionParts {
  uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionParts&) const = default;
};
VersionParts parse_version_parts(std::string_view text);

// Reading and writing the records (exposed for tests).
zorvik::Result<Manifest> parse_manifest(std::string_view json);

}  // namespace zorvik_agent::agent::update
