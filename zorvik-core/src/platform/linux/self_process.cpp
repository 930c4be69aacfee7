#include "platform/self_process.hpp"
#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zorvik_core::platform {
namespace {

using zorvik::Error;

void mark_fds_cloexec_by_walking() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// close_range needs Linux 5.11 for CLOSE_RANGE_CLOEXEC; older kernels get the walk.
void mark_fds_cloexec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  mark_fds_cloexec_by_walking();
}

}  // namespace

zorvik::Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return zorvik::fail(Error::from_code("read /proc/self/exe", ec));
  return exe;
}

// /proc/self/cmdline holds NUL-terminated strings, empty ones included.
zorvik::Result<std::vector<std::string>> own_arguments() {
  auto raw = ZV_TRY(zorvik::with_context(zorvik::read_file("/proc/self/cmdline"), "read /proc/self/cmdline"));
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();  // an unterminated last argument
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  if (args.empty()) return zorvik::fail("/proc/self/cmdline is empty");
  return args;
}

Error exec_same_arguments(const std::filesystem::path& program) {
  auto args = own_arguments();
  if (!args) return std::move(args.error());
  std::vector<char*> argv;
  argv.reserve(args->size() + 1);
  for (auto& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);

  mark_fds_cloexec();
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  return Error::from_errno("execv " + program.string(), errno);
}

}  // namespace zorvik_core::platform
