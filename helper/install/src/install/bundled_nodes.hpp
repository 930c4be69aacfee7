#pragma once
// The node plug-ins the app carries in Contents/Resources/nodes, listed in
// its index.json, handed over to the agent: verified copies of the index and
// of every file it names placed as the install root's "bundled-nodes"
// (folder 0700, files 0600), where the agent's bundled-node installer picks
// them up. The set is gathered in "bundled-nodes.new" and swapped in whole,
// so the agent never reads a half-filled folder. And the declaration of the
// carried versions that enrolment sends.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;

// One node record of the index.
struct BundledNode {
  std::string domain;
  std::string version;
  std::string fileName;
  std::string sha256;  // lower-case hex
  bool operator==(const BundledNode&) const = default;
};

namespace BundledNodes {

inline constexpr std::size_t kIndexLimit = 1048576;
inline constexpr std::size_t kNodeLimit = 16;
inline constexpr std::uint64_t kFileLimit = 67108864;
inline constexpr std::size_t kDeclarationLimit = 1024;

// The bytes of `folder`/index.json as read and its records, or nothing when
// it is missing, over 1 MiB, not JSON or breaks any rule of the index: a
// "schema" of the integer 1; 1 to 16 "nodes" objects, each with a "domain",
// a "node_version" and an "artifact" with "file_name" and "sha256" matching
// their patterns; no domain and no file name twice. Other members are
// ignored.
std::optional<std::pair<std::string, std::vector<BundledNode>>> index(const std::filesystem::path& folder);

// The index's nodes when every named file in `folder` is a regular file (not
// a link) of at most 64 MiB whose SHA-256 is the listed one; otherwise none.
std::vector<BundledNode> present(const std::filesystem::path& folder);

// Copies the carried set into the install root unless the same index is
// already there with every file it names. Never fails: any fault stops it,
// leaving the previous set in place and no staging folder behind.
void handOver(const LumbraEnvironment& env, const InstallLayout& layout);

// "domain@version" of each carried node in index order, joined with ",",
// when the carried set is intact, the bundled agent lists its nodes and the
// text is at most 1,024 bytes; otherwise nothing.
std::optional<std::string> declaration(const LumbraEnvironment& env);

}  // namespace BundledNodes

}  // namespace zorvik::lumbra
