#pragma once
// The read policy: the user's consent for reading files, written by the helper
// as config/lumbra-read-policy.json under the install root. It is loaded and
// checked afresh on every call, and nothing is read unless the file, its
// folders and its contents are exactly right. Every failure is one message
// for the caller to report unchanged.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "fsutil/fsutil.hpp"

namespace lumbra_files::policy {

enum class Scope { Folders, Home, Disk };

// The checked policy; it lives for one call.
struct Grant {
  std::string binding_id;
  // 1 to 8 clean absolute folders in file order ("/" alone under the disk
  // scope, the home folder alone under the home scope).
  std::vector<std::filesystem::path> approved_roots;
  // The install root, clean.
  std::filesystem::path agent_root;
  // The system refused to open an approved root, or Full Disk Access is
  // denied under the disk or home scope.
  bool system_denied = false;
  Scope scope = Scope::Folders;
};

// A failed load. `pending` is set for exactly one failure, "no folder is
// approved yet".
struct LoadFail {
  std::string message;
  bool pending = false;
  bool operator==(const LoadFail&) const = default;
};

template <class T>
using Loaded = std::expected<T, LoadFail>;

// The message of the one pending failure.
inline constexpr std::string_view kPendingMessage = "no folder is approved yet";

// The value of an environment variable when it is set, non-empty and valid
// UTF-8; nothing otherwise.
std::optional<std::string> nonempty(const char* variable);

// The install root: ZORVIK_ROOT, else ZORVIK_DATA_DIR (each under the
// `nonempty` conditions), else "/Library/Application Support/zorvik".
std::filesystem::path install_root();

// Every check of the process, the install root, its config folder, the policy
// file and its contents, in order; the first failure ends the load. Refuses
// to run as root before anything is read.
Loaded<Grant> load(const std::filesystem::path& root);

// The content rules on an already parsed policy; `root` is the clean install
// root.
Loaded<Grant> parse_grant(const std::filesystem::path& root, const zorvik::Json& value);

// A folder on the policy's path: reached without a link, and not writable by
// group or others. `label` names it in the messages ("zorvik root",
// "config directory").
std::expected<void, std::string> private_dir(const std::filesystem::path& path, std::string_view label);

// The generic policy message of an open failure.
std::string open_message(const fsutil::OpenFail& fail);

// The folder-scope rules for one clean approved root: not too broad, not a
// system folder, apart from the install root, no credential or sensitive
// folder on its path.
std::expected<void, std::string> reject_root(const std::filesystem::path& candidate,
                                             const std::filesystem::path& agent_root,
                                             const std::optional<std::filesystem::path>& home);

// True when the two paths are equal or one lies inside the other, compared
// component by component.
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the path is at or under /Volumes, /net, /Network, /dev, /proc or
// /sys.
bool off_disk(const std::filesystem::path& path);

}  // namespace lumbra_files::policy
