#include "install/agent_version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "install/approved_folders.hpp"
#include "session/build_settings.hpp"
#include "session/environment.hpp"
#include "support/agent_environment.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace {

constexpr std::array<std::string_view, 4> kTemporaryPrefixes{"/tmp/", "/private/tmp/", "/var/folders/",
                                                             "/private/var/folders/"};
constexpr std::string_view kAgentPrefix = "zorvik-agent ";
constexpr std::string_view kChannelMark = " (channel=";
constexpr double kVersionTimeout = 10.0;

bool versionCharacters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

bool underTemporaryFolder(const std::optional<std::string>& normal) {
  return normal && std::any_of(kTemporaryPrefixes.begin(), kTemporaryPrefixes.end(),
                               [&](std::string_view prefix) { return normal->starts_with(prefix); });
}

bool writeMarker(const std::string& folder) {
  const std::string path = folder + "/.zorvik-lumbra-product";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const std::string text = std::string(build::bundleIdentifier()) + "\n";
  if (!zorvik::write_all(fd.get(), text)) return false;
  return ::fchmod(fd.get(), 0600) == 0;
}

}  // namespace

std::optional<std::string> parseAgentVersion(std::string_view text) {
  const std::string_view trimmed = zorvik::trim(text);
  if (trimmed.empty() || trimmed.size() > 80) return std::nullopt;
  if (!std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= 32 && c <= 126; })) return std::nullopt;
  if (trimmed.size() <= 40 && versionCharacters(trimmed)) return std::string(trimmed);
  if (!trimmed.starts_with(kAgentPrefix) || !trimmed.ends_with(')')) return std::nullopt;
  const auto mark = trimmed.find(kChannelMark);
  if (mark == std::string_view::npos || mark < kAgentPrefix.size()) return std::nullopt;
  const auto version = trimmed.substr(kAgentPrefix.size(), mark - kAgentPrefix.size());
  const auto channelStart = mark + kChannelMark.size();
  if (channelStart > trimmed.size() - 1) return std::nullopt;
  const auto channel = trimmed.substr(channelStart, trimmed.size() - 1 - channelStart);
  if (version.empty() || version.size() > 40 || !versionCharacters(version)) return std::nullopt;
  if (channel.empty() || channel.size() > 32 || !versionCharacters(channel)) return std::nullopt;
  // The channel's characters exclude ")", so the text rebuilt from the two
  // parts is the trimmed text exactly.
  return std::string(version);
}

bool safeScratch(std::string_view path) {
  return underTemporaryFolder(lexicalPath(path));
}

std::optional<std::string> makeVersionScratch() {
  std::string folder = "/tmp/zorvik-lumbra-version.XXXXXX";
  if (!::mkdtemp(folder.data())) return std::nullopt;
  if (!safeScratch(folder)) return std::nullopt;
  if (!writeMarker(folder)) {
    removeScratch(folder);
    return std::nullopt;
  }
  return folder;
}

void removeScratch(const std::string& path) {
  const auto normal = lexicalPath(path);
  if (!underTemporaryFolder(normal)) return;
  struct stat st {};
  if (::lstat(normal->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  UniqueFd folder(::open(normal->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.valid()) {
    try {
      for (const auto& name : directoryNames(folder.get())) {
        try {
          removeOwnedEntry(*normal + "/" + name, *normal);
        } catch (...) {
          // What cannot be removed stays under the temporary folders.
        }
      }
    } catch (...) {
    }
  }
  (void)::rmdir(normal->c_str());
}

std::optional<std::map<std::string, std::string>> isolatedScratchEnvironment(const LumbraEnvironment& env,
                                                                             const std::string& scratch) {
  auto environment = isolatedAgentEnvironment(scratch, env.home.string(), env.inheritedEnvironment);
  const auto root = environment.find("ZORVIK_ROOT");
  const bool isolated = root != environment.end() && root->second == scratch &&
                        !environment.contains("ZORVIK_LUMBRA_MANAGED_INSTALL") &&
                        !environment.contains("ZORVIK_DATA_DIR") && !environment.contains("ZORVIK_LOG_FILE");
  if (!isolated) return std::nullopt;
  return environment;
}

std::optional<std::string> queryAgentVersion(const LumbraEnvironment& env, const std::string& agentPath) {
  const auto scratch = makeVersionScratch();
  if (!scratch) return std::nullopt;
  std::optional<std::string> version;
  try {
    if (const auto environment = isolatedScratchEnvironment(env, *scratch)) {
      const auto out = env.run(agentPath, {"version"}, *environment, kVersionTimeout, *scratch);
      if (!out.timedOut && out.status == 0 && zorvik::is_valid_utf8(out.stdout))
        version = parseAgentVersion(out.stdout);
    }
  } catch (...) {
    version.reset();
  }
  removeScratch(*scratch);
  return version;
}

}  // namespace zorvik::lumbra
