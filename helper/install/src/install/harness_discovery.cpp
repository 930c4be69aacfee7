#include "install/harness_discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "session/commands.hpp"
#include "session/environment.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

constexpr std::array<HarnessTool, 4> kTools{{
    {"codex", "Codex CLI", "codex", ".codex/config.toml"},
    {"claude", "Claude Code", "claude", ".claude/settings.json"},
    {"cursor", "Cursor Agent", "cursor-agent", ".cursor/cli-config.json"},
    {"pi", "Pi", "pi", ".pi/agent/settings.json"},
}};

constexpr std::array<std::string_view, 9> kHomeFolders{".local/bin", ".npm-global/bin", "bin",
                                                       ".bun/bin",   ".cargo/bin",      ".volta/bin",
                                                       ".yarn/bin",  "Library/pnpm",    ".local/share/pnpm"};
constexpr std::array<std::string_view, 4> kFixedFolders{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin",
                                                        "/usr/bin"};
constexpr std::size_t kPathComponents = 16;
constexpr std::size_t kNodeEntries = 32;
constexpr std::size_t kFolders = 64;
constexpr std::size_t kFolderBytes = 1024;

// "v" and two or three dot-separated runs of digits.
bool nodeVersionName(std::string_view name) {
  if (name.size() < 2 || name[0] != 'v') return false;
  std::size_t runs = 0;
  std::size_t i = 1;
  while (true) {
    const std::size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    if (i == start) return false;
    ++runs;
    if (i == name.size()) break;
    if (name[i] != '.') return false;
    ++i;
  }
  return runs >= 2 && runs <= 3;
}

// Valid UTF-8 holding no C0 or C1 control character and no DEL.
bool cleanText(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      length = 1;
      code = c;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[k] & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
    p += length;
  }
  return true;
}

// The first `limit` visible entries of the folder, in the order it lists them.
std::vector<std::string> visibleEntries(const fs::path& folder, std::size_t limit) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (names.size() < limit) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    if (entry->d_name[0] == '.') continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

bool missing(int error) {
  return error == ENOENT || error == ENOTDIR;
}
bool forbidden(int error) {
  return error == EACCES || error == EPERM;
}

std::string programState(const std::vector<fs::path>& candidates) {
  std::string state = "not_found";
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
      const int error = errno;
      if (forbidden(error))
        state = "permission_required";
      else if (!missing(error))
        state = "unavailable";
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return "found";
    state = "unavailable";
  }
  return state;
}

std::string configurationState(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (forbidden(error)) return "permission_required";
    return missing(error) ? "not_found" : "unavailable";
  }
  return S_ISREG(st.st_mode) ? "present" : "unavailable";
}

std::string inheritedPath(const LumbraEnvironment& env) {
  const auto it = env.inheritedEnvironment.find("PATH");
  return it == env.inheritedEnvironment.end() ? std::string() : it->second;
}

void harnesses(const LumbraEnvironment& env, CommandContext&) {
  try {
    env.output->writeLine(jsonLine(harnessesEvent(harnessDiscovery(env))));
  } catch (...) {
    // The command succeeds whether or not its one line could be written.
  }
}

}  // namespace

std::span<const HarnessTool> harnessTools() {
  return kTools;
}

std::vector<std::string> defaultHarnessFolders(const fs::path& home, std::string_view pathVariable) {
  std::vector<std::string> folders;
  for (auto sub : kHomeFolders) folders.push_back((home / sub).string());
  for (auto fixed : kFixedFolders) folders.emplace_back(fixed);
  std::size_t taken = 0;
  for (std::size_t start = 0; start <= pathVariable.size() && taken < kPathComponents;) {
    std::size_t colon = pathVariable.find(':', start);
    if (colon == std::string_view::npos) colon = pathVariable.size();
    if (colon > start) {
      folders.emplace_back(pathVariable.substr(start, colon - start));
      ++taken;
    }
    start = colon + 1;
  }
  const fs::path versions = home / ".nvm" / "versions" / "node";
  for (const auto& name : visibleEntries(versions, kNodeEntries))
    if (nodeVersionName(name)) folders.push_back((versions / name / "bin").string());
  return cleanHarnessFolders(folders);
}

std::vector<std::string> cleanHarnessFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& folder : folders) {
    if (kept.size() == kFolders) break;
    if (folder.empty() || folder[0] != '/' || folder.size() > kFolderBytes || !cleanText(folder)) continue;
    if (seen.insert(folder).second) kept.push_back(folder);
  }
  return kept;
}

std::vector<HarnessReport> harnessDiscovery(const fs::path& home,
                                            const std::optional<std::vector<std::string>>& searchDirectories,
                                            std::string_view pathVariable) {
  const auto folders =
      searchDirectories ? cleanHarnessFolders(*searchDirectories) : defaultHarnessFolders(home, pathVariable);
  std::vector<HarnessReport> reports;
  for (const auto& tool : kTools) {
    std::vector<fs::path> candidates;
    candidates.reserve(folders.size() + 1);
    for (const auto& folder : folders) candidates.push_back(fs::path(folder) / tool.executable);
    if (!searchDirectories && tool.id == "claude") candidates.push_back(home / ".claude" / "local" / "claude");
    reports.push_back(
        HarnessReport{std::string(tool.id), programState(candidates), configurationState(home / tool.configuration)});
  }
  return reports;
}

std::vector<HarnessReport> harnessDiscovery(const LumbraEnvironment& env) {
  return harnessDiscovery(env.home, std::nullopt, inheritedPath(env));
}

Event harnessesEvent(const std::vector<HarnessReport>& tools) {
  Event list = Event::array();
  for (const auto& t : tools)
    list.push_back(Event{{"id", t.id}, {"executable", t.executable}, {"configuration", t.configuration}});
  return Event{{"event", "harnesses"}, {"tools", std::move(list)}};
}

void registerHarnessesCommand() {
  setCommandHandler("harnesses", harnesses);
}

}  // namespace zorvik::lumbra
