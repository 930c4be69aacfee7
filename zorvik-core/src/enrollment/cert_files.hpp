#pragma once
// Fixed files of the certificate folder and how they are replaced.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core::enrollment {

// The folder's "enrollment-ca.pem" when it exists, else its "ca.pem", else none.
std::optional<std::filesystem::path> find_ca_bundle(const std::filesystem::path& dir);

// Replaces `path` with `bytes`: parent folders are created, the bytes go to
// "<name>.tmp" (created exclusively with `mode`, or 0666, both narrowed by the
// umask), are flushed to disk and renamed over the target.
zorvik::Status atomic_write_file_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                           std::optional<mode_t> mode = std::nullopt);

}  // namespace zorvik_core::enrollment
