#include "platform/linux/standin_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/fs.hpp"

namespace zorvik_core::platform::standins {

std::filesystem::path state_dir() {
  if (auto dir = zorvik::env_nonempty("ZORVIK_STANDIN_STATE_DIR")) return *dir;
  if (::geteuid() == 0) return "/run/zorvik-standins";
  return "/tmp/zorvik-standins-" + std::to_string(::geteuid());
}

bool ensure_state_dir() {
  auto dir = state_dir();
  if (!zorvik::create_dirs(dir, 0700)) return false;
  // The fallback lives in the shared /tmp: use it only when it is our own
  // real folder, not something another user placed there.
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool record_request(const std::string& tool, const std::vector<std::string>& args) {
  auto dir = state_dir();
  if (!ensure_state_dir()) return false;
  std::string line = tool;
  for (const auto& a : args) line += " " + a;
  line += "\n";
  int fd = ::open((dir / "requests.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

}  // namespace zorvik_core::platform::standins
