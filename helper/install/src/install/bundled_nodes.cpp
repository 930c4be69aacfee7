#include "install/bundled_nodes.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <vector>

#include "common/fs.hpp"
#include "install/approved_folders.hpp"
#include "install/install_layout.hpp"
#include "install/node_listing.hpp"
#include "protocol/json_text.hpp"
#include "session/app_location.hpp"
#include "session/environment.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1048576;

bool matches(const nlohmann::json* value, const std::regex& pattern) {
  return value && value->is_string() && std::regex_match(value->get_ref<const std::string&>(), pattern);
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::optional<fs::path> carriedNodes(const LumbraEnvironment& env) {
  auto resources = bundledResourcesFolder(env.helperPath);
  if (!resources) return std::nullopt;
  return fs::path(*resources) / "nodes";
}

// Removes `path` whatever it is; a failure is left for the next hand-over.
void removeQuietly(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return;
  try {
    removeRelativeTree(path);
  } catch (...) {
  }
}

// The size of the regular file at `path` (not a link), or none.
std::optional<std::uint64_t> regularSize(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

// The install root already holds this index, and each file it names with
// the carried file's size.
bool handedOver(const fs::path& target, const fs::path& source, const std::string& indexBytes,
                const std::vector<BundledNode>& nodes) {
  if (boundedFile(target / "index.json", BundledNodes::kIndexLimit) != indexBytes) return false;
  for (const auto& node : nodes) {
    const auto copied = regularSize(target / node.fileName);
    if (!copied || copied != regularSize(source / node.fileName)) return false;
  }
  return true;
}

// A new 0600 file at `to` with the bytes of the regular file `from`, flushed.
bool copyFile(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return false;
  struct stat status {};
  if (::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return false;
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) break;
    total += static_cast<std::uint64_t>(count);
    if (total > BundledNodes::kFileLimit) return false;
    if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)))) return false;
  }
  return ::fchmod(out.get(), 0600) == 0 && ::fsync(out.get()) == 0;
}

// Swaps the two folders in one step; false when the system cannot.
bool exchange(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#endif
}

// Puts `staging` in the place of `target` so that a complete set stands
// there at every moment: the two are exchanged in one step and the old set,
// now under the staging name, removed afterwards (a failure to remove it
// leaves the new set in place, and the next hand-over removes the rest).
bool swapIn(const fs::path& staging, const fs::path& target) {
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0) {
    if (::rename(staging.c_str(), target.c_str()) != 0) return false;
  } else if (!exchange(staging, target)) {
    return false;
  }
  (void)sync_dir(target.parent_path());
  removeQuietly(staging);
  return true;
}

}  // namespace

namespace BundledNodes {

std::optional<std::pair<std::string, std::vector<BundledNode>>> index(const fs::path& folder) {
  static const std::regex kDomain("lumbra-[a-z][a-z0-9-]{1,30}");
  static const std::regex kVersion("[0-9][A-Za-z0-9._+-]{0,63}");
  static const std::regex kFileName("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
  static const std::regex kDigest("[0-9a-fA-F]{64}");
  auto bytes = boundedFile(folder / "index.json", kIndexLimit);
  if (!bytes) return std::nullopt;
  nlohmann::json document;
  try {
    document = readJson(*bytes);
  } catch (...) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  const auto* schema = member(document, "schema");
  if (!schema || !schema->is_number_integer() || *schema != 1) return std::nullopt;
  const auto* list = member(document, "nodes");
  if (!list || !list->is_array() || list->empty() || list->size() > kNodeLimit) return std::nullopt;
  std::vector<BundledNode> nodes;
  std::set<std::string> domains;
  std::set<std::string> files;
  for (const auto& record : *list) {
    if (!record.is_object()) return std::nullopt;
    const auto* domain = member(record, "domain");
    const auto* version = member(record, "node_version");
    const auto* artifact = member(record, "artifact");
    if (!matches(domain, kDomain) || !matches(version, kVersion) || !artifact || !artifact->is_object())
      return std::nullopt;
    const auto* fileName = member(*artifact, "file_name");
    const auto* digest = member(*artifact, "sha256");
    if (!matches(fileName, kFileName) || !matches(digest, kDigest)) return std::nullopt;
    BundledNode node{domain->get<std::string>(), version->get<std::string>(), fileName->get<std::string>(),
                     lower(digest->get<std::string>())};
    if (!domains.insert(node.domain).second || !files.insert(node.fileName).second) return std::nullopt;
    nodes.push_back(std::move(node));
  }
  return std::make_pair(std::move(*bytes), std::move(nodes));
}

std::vector<BundledNode> present(const fs::path& folder) {
  auto listed = index(folder);
  if (!listed) return {};
  for (const auto& node : listed->second) {
    const auto path = folder / node.fileName;
    const auto size = regularSize(path);
    if (!size || *size > kFileLimit) return {};
    try {
      if (sha256File(path) != node.sha256) return {};
    } catch (...) {
      return {};
    }
  }
  return std::move(listed->second);
}

void handOver(const LumbraEnvironment& env, const InstallLayout& layout) {
  try {
    const auto source = carriedNodes(env);
    if (!source) return;
    const auto listed = index(*source);
    if (!listed) return;
    const fs::path target = layout.root() / "bundled-nodes";
    if (handedOver(target, *source, listed->first, listed->second)) return;
    const auto nodes = present(*source);
    if (nodes.empty()) return;
    const fs::path staging = layout.root() / "bundled-nodes.new";
    removeQuietly(staging);
    if (::mkdir(staging.c_str(), 0700) != 0) return;
    bool done = false;
    try {
      bool copied = ::chmod(staging.c_str(), 0700) == 0;
      for (const auto& node : nodes) {
        // The digest of the copy: the carried file may change while it is read.
        copied = copied && copyFile(*source / node.fileName, staging / node.fileName) &&
                 sha256File(staging / node.fileName) == node.sha256;
      }
      if (copied) {
        writeAtomic(staging / "index.json", listed->first, 0600);
        done = swapIn(staging, target);
      }
    } catch (...) {
    }
    if (!done) removeQuietly(staging);
  } catch (...) {
  }
}

std::optional<std::string> declaration(const LumbraEnvironment& env) {
  const auto source = carriedNodes(env);
  if (!source) return std::nullopt;
  const auto nodes = present(*source);
  if (nodes.empty()) return std::nullopt;
  const auto agent = bundledResourcesFolder(env.helperPath);
  if (!nodeListing(env, *agent + "/zorvik-agent", std::nullopt)) return std::nullopt;
  std::string text;
  for (const auto& node : nodes) {
    if (!text.empty()) text += ",";
    text += node.domain + "@" + node.version;
  }
  if (text.size() > kDeclarationLimit) return std::nullopt;
  return text;
}

}  // namespace BundledNodes

}  // namespace zorvik::lumbra
