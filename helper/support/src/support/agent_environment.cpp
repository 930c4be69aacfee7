#include "support/agent_environment.hpp"

#include <algorithm>
#include <string_view>

namespace zorvik::lumbra {

namespace {

bool allIn(std::string_view text, unsigned char lowest, unsigned char highest) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    const auto code = static_cast<unsigned char>(c);
    return code >= lowest && code <= highest;
  });
}

// The system's own temporary folders; one under a user's home is not passed on.
bool systemTemporaryFolder(std::string_view dir) {
  return dir == "/tmp" || dir == "/private/tmp" || dir.starts_with("/var/folders/") ||
         dir.starts_with("/private/var/folders/");
}

}  // namespace

std::map<std::string, std::string> isolatedAgentEnvironment(const std::string& root, const std::string& home,
                                                            const std::map<std::string, std::string>& inherited) {
  std::map<std::string, std::string> env{
      {"HOME", home},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"ZORVIK_ROOT", root},
      {"TMPDIR", "/tmp"},
  };
  if (auto it = inherited.find("TMPDIR"); it != inherited.end() && systemTemporaryFolder(it->second)) {
    env["TMPDIR"] = it->second;
  }
  if (auto it = inherited.find("USER");
      it != inherited.end() && !it->second.empty() && it->second.size() <= 64 && allIn(it->second, 33, 126)) {
    env["USER"] = it->second;
  }
  if (auto it = inherited.find("LANG");
      it != inherited.end() && it->second.size() <= 32 && allIn(it->second, 32, 127)) {
    env["LANG"] = it->second;
  }
  return env;
}

}  // namespace zorvik::lumbra
