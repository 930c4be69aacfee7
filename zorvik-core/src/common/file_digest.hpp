#pragma once
// The file digest behind every artefact check: the SHA-256 of a file's
// content, read in fixed 1 MiB blocks so any size takes constant memory.

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace zorvik {

// The 32 raw bytes of the SHA-256 of the file's content. Errors: "open
// {path}" when it cannot be opened, "read artifact file" on any read failure
// (an interrupted read included; nothing is retried).
zorvik::Result<std::string> sha256_file(const std::filesystem::path& path);

// Reads `from` to its end, writes every byte read to `to`, and gives the 32
// raw bytes of the SHA-256 of exactly those bytes. Interrupted reads and
// short writes are resumed. Errors: "read" and "write" with the OS reason.
zorvik::Result<std::string> sha256_copy(int from, int to);

}  // namespace zorvik
