#include "lumbra_app/markers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/fs.hpp"
#include "lumbra_app/single_instance.hpp"

namespace zorvik::desktop {

namespace fs = std::filesystem;

fs::path marker_path(std::string_view name) {
  const auto tmp = zorvik::env_nonempty("TMPDIR");
  return fs::path(tmp ? *tmp : "/tmp") / (bundle_id() + "." + std::string(name));
}

void set_marker(std::string_view name, bool present) {
  const fs::path path = marker_path(name);
  if (!present) {
    (void)::unlink(path.c_str());
    return;
  }
  // An existing marker, or a link in its place, is left as it is.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool has_marker(std::string_view name) {
  struct stat st {};
  // In a shared /tmp another user could place one: only our own counts.
  return ::lstat(marker_path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace zorvik::desktop
