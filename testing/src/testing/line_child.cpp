#include "testing/line_child.hpp"

#include <unistd.h>

#include <cerrno>

namespace zorvik::testing {

fs::path test_tool_path(const std::string& program) {
  const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  for (const fs::path& p : {self / program, self.parent_path() / "tests" / program})
    if (::access(p.c_str(), X_OK) == 0) return p;
  return self / program;
}

std::vector<std::string> as_user_args(const std::optional<std::string>& user) {
  if (!user) return {};
  return {"/usr/bin/setpriv", "--reuid=" + *user, "--regid=" + *user, "--init-groups", "--"};
}

Status write_line(int fd, const std::string& line, const std::string& to) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::from_errno("write to " + to, errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void read_lines(int fd, const std::function<void(std::vector<std::string>)>& lines) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::vector<std::string> complete;
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      complete.push_back(buffer.substr(0, end));
      buffer.erase(0, end + 1);
    }
    lines(std::move(complete));
  }
}

}  // namespace zorvik::testing
