#pragma once
// Moving a verified staged file to its destination: atomically (a rename, or
// across file systems a private copy beside the destination renamed over it),
// with its permissions and owner set before it becomes visible, and the
// destination and the trust checked again right before it changes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_agent::artifact {

// Run right before the destination changes; an error stops the move.
using PlacementCheck = std::function<zorvik::Status()>;

class FilePlacer {
 public:
  // Moves `src` to `dest` with `check_dest` as the last check. `mode` and
  // `owner` ("user" or "user:group") are applied when given. A destination
  // that already holds `expected_digest` (32 bytes) is kept as it is;
  // other content is replaced only when `overwrite`.
  static zorvik::Status write(const std::filesystem::path& src, const std::filesystem::path& dest,
                              std::optional<std::uint32_t> mode, const std::optional<std::string>& owner,
                              bool overwrite, std::optional<std::string_view> expected_digest);

  // As `write`, with `check` in place of `check_dest` as the last check.
  static zorvik::Status write_with_check(const std::filesystem::path& src, const std::filesystem::path& dest,
                                         std::optional<std::uint32_t> mode, const std::optional<std::string>& owner,
                                         bool overwrite, std::optional<std::string_view> expected_digest,
                                         const PlacementCheck& check);
};

// Flushes a file to stable storage: "open {path} for fsync", "fsync {path}".
zorvik::Status fsync_path(const std::filesystem::path& path);
// Flushes a folder's entries; failures are ignored.
void fsync_dir(const std::filesystem::path& path);

}  // namespace zorvik_agent::artifact
