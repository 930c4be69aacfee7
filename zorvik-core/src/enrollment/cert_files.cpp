#include "enrollment/cert_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace zorvik_core::enrollment {

using zorvik::Error;
using zorvik::fail;

std::optional<std::filesystem::path> find_ca_bundle(const std::filesystem::path& dir) {
  for (const char* name : {"enrollment-ca.pem", "ca.pem"}) {
    std::filesystem::path p = dir / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return std::nullopt;
}

namespace {

// "device.crt" -> "device.crt.tmp"; "name" -> "name..tmp"; a non-UTF-8
// extension counts as none.
std::filesystem::path temp_path(const std::filesystem::path& target) {
  std::string ext = target.extension().string();
  std::filesystem::path tmp = target;
  if (ext.size() > 1 && zorvik::is_valid_utf8(ext)) return tmp += ".tmp";
  return tmp += "..tmp";
}

}  // namespace

zorvik::Status atomic_write_file_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                           std::optional<mode_t> mode) {
  if (!path.parent_path().empty()) ZV_TRY(zorvik::create_dirs(path.parent_path()));
  return zorvik::write_file_through(path, temp_path(path), bytes, mode);
}

}  // namespace zorvik_core::enrollment
