#include "enrollment/cert_files.hpp"

#include <sys/stat.h>

namespace zorvik_core::enrollment {

std::optional<std::filesystem::path> find_ca_bundle(const std::filesystem::path& dir) {
  for (const char* name : {"enrollment-ca.pem", "ca.pem"}) {
    std::filesystem::path p = dir / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return std::nullopt;
}

}  // namespace zorvik_core::enrollment
