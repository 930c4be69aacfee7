#pragma once
// Fixed files of the certificate folder.

#include <filesystem>
#include <optional>

namespace zorvik_core::enrollment {

// The folder's "enrollment-ca.pem" when it exists, else its "ca.pem", else none.
std::optional<std::filesystem::path> find_ca_bundle(const std::filesystem::path& dir);

}  // namespace zorvik_core::enrollment
