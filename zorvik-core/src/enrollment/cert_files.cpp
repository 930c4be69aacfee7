#include "enrollment/cert_files.hpp"

#include <sys/stat.h>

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
  return zorvik::write_file_atomic(path, bytes,
                                   zorvik::AtomicWrite{.mode = mode.value_or(0666),
                                                       .umask_applies = true,
                                                       .fixed_temp = temp_path(path),
                                                       .temp_entry = std::nullopt,
                                                       .create_parents = true,
                                                       .sync_folder = false});
}

}  // namespace zorvik_core::enrollment
