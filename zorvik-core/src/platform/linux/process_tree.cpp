#include "platform/process_tree.hpp"
#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zorvik_core::platform {
namespace {

using zorvik::Error;

// The whole of a small /proc file (they report a size of 0: read to the end).
zorvik::Result<std::string> read_proc_file(const std::string& path) {
  return zorvik::with_context(zorvik::read_file(path), "read " + path);
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// utime and stime are the 14th and 15th fields of /proc/<pid>/stat; the
// command name (2nd field, in parentheses) may hold spaces and ')', so the
// fields are counted from the last ')'.
zorvik::Result<std::uint64_t> cpu_ticks(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  auto text = read_proc_file(path);
  if (!text) return zorvik::fail(std::move(text.error()));
  auto close = text->rfind(')');
  if (close == std::string::npos) return zorvik::fail(path + ": no command name");
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Fields after the name: state is field 3, so utime (14) is the 12th of them.
  std::uint64_t values[2] = {0, 0};
  int field = 2;
  std::size_t pos = 0;
  while (field < 15) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    if (pos >= end) return zorvik::fail(path + ": too few fields");
    ++field;
    if (field >= 14 && !parse_u64(rest.substr(pos, end - pos), values[field - 14]))
      return zorvik::fail(path + ": unreadable CPU time");
    pos = end;
  }
  return saturating_add(values[0], values[1]);
}

zorvik::Status read_io(pid_t pid, ProcessUsage& usage) {
  const std::string path = fmt::format("/proc/{}/io", pid);
  auto text = read_proc_file(path);
  if (!text) return zorvik::fail(std::move(text.error()));
  bool have_read = false;
  bool have_write = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    if (key == "read_bytes") have_read = parse_u64(value, usage.read_bytes);
    if (key == "write_bytes") have_write = parse_u64(value, usage.write_bytes);
  }
  if (!have_read || !have_write) return zorvik::fail(path + ": no disk byte counts");
  return {};
}

}  // namespace

zorvik::Result<std::vector<pid_t>> child_pids(pid_t pid, std::size_t max_ids) {
  const std::string task_dir = fmt::format("/proc/{}/task", pid);
  DIR* dir = ::opendir(task_dir.c_str());
  if (!dir) return zorvik::fail(Error::from_errno("open " + task_dir, errno));
  std::vector<pid_t> children;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread that ended since the listing has no file any more: skip it.
    auto text = read_proc_file(task_dir + "/" + e->d_name + "/children");
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty() && children.size() < max_ids) {
      auto sp = rest.find_first_of(" \n");
      std::string_view word = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      long long id = 0;
      auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
      if (ec == std::errc() && end == word.data() + word.size() && id > 0) children.push_back(static_cast<pid_t>(id));
    }
  }
  ::closedir(dir);
  return children;
}

zorvik::Result<ProcessUsage> process_usage(pid_t pid) {
  ProcessUsage usage;
  auto ticks = cpu_ticks(pid);
  if (!ticks) return zorvik::fail(std::move(ticks.error()));
  usage.cpu_ticks = *ticks;
  auto io = read_io(pid, usage);
  if (!io) return zorvik::fail(std::move(io.error()));
  return usage;
}

}  // namespace zorvik_core::platform
