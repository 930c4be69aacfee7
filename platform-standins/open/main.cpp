// Stand-in for macOS open: each request is recorded; a URL is handed to the
// desktop's xdg-open when one is installed (found through PATH).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/standin_state.hpp"

extern char** environ;

namespace {

bool isURL(std::string_view item) {
  auto colon = item.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(item[0])) return false;
  for (char c : item.substr(1, colon - 1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<std::string> findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Runs xdg-open on `url` and waits for it; true when it succeeded.
bool xdgOpen(const std::string& program, const std::string& url) {
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // open [-a application] [-b bundle-id] [-g] [-n] [-W] [-R] [-F] [-j] [--] item...
  std::vector<std::string> items;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "-a" || a == "-b")) {
      if (++i == args.size()) {
        std::fprintf(stderr, "open: %s needs a value\n", a.c_str());
        return 1;
      }
    } else if (options && (a == "-g" || a == "-n" || a == "-W" || a == "-R" || a == "-F" || a == "-j")) {
    } else if (options && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "open: unknown option %s\n", a.c_str());
      return 1;
    } else {
      items.push_back(a);
    }
  }
  if (items.empty()) {
    std::fprintf(stderr, "usage: open [-a application] [-b bundle] item ...\n");
    return 1;
  }
  if (!zorvik_core::platform::standins::record_request("open", args)) {
    std::fprintf(stderr, "open: cannot record the request\n");
    return 1;
  }
  auto opener = findInPath("xdg-open");
  if (!opener) return 0;
  bool ok = true;
  for (const auto& item : items) {
    if (isURL(item) && !xdgOpen(*opener, item)) ok = false;
  }
  if (!ok) std::fprintf(stderr, "open: xdg-open failed\n");
  return ok ? 0 : 1;
}
