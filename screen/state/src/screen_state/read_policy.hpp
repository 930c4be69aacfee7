#pragma once
// config/lumbra-read-policy.json as the screen host reads it: the helper's
// read consent, read anew at each use through the owner-only reader. Any
// defect of the file means not enrolled and no folder approved.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::screen {

struct ReadPolicy {
  // Each member only when present with its strict type ("bindingId" only when
  // it is a valid binding id, "approvedRoots" only when every member is text).
  std::optional<std::int64_t> schema;
  std::optional<bool> readApproved;
  std::optional<std::string> bindingId;
  std::optional<std::vector<std::string>> approvedRoots;
  // "scope" when it is text, whatever its value.
  std::optional<std::string> scope;

  // Schema 1, a boolean "readApproved" (false is enough) and a valid binding.
  bool enrolled() const;
  // The approved folders, as written: none unless "readApproved" is true and
  // the roots fit the scope ("disk": exactly "/"; "home": exactly `home`;
  // absent: neither "/" nor `home`; any other scope: none).
  std::vector<std::string> approvedFolders(const std::string& home) const;
};

// The policy in the `config` folder; nothing when the file is missing,
// unreadable, over 65,536 bytes, not owner-only, not JSON or not an object.
std::optional<ReadPolicy> readPolicy(const std::filesystem::path& config);

inline constexpr const char* kReadPolicyName = "lumbra-read-policy.json";
inline constexpr std::size_t kReadPolicyLimit = 65536;

}  // namespace zorvik::screen
