#include "platform/operational_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/time.hpp"
#include "platform/paths.hpp"

namespace zorvik_core {

void report_to_log(const std::string& file_name, const std::string& message) {
  auto dir = paths::logs_dir();
  (void)zorvik::create_dirs(dir);
  std::string line = fmt::format("[{}] {}\n", zorvik::rfc3339(zorvik::now()), message);
  // One append per line so concurrent writers never interleave within it.
  int fd = ::open((dir / file_name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace zorvik_core
