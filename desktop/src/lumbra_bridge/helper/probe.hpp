#pragma once
// The permission probe: the app measures the permissions of its own
// process in a fresh copy of itself, started in probe mode, whose line
// reports the system's answers alone (its memo is still empty).

#include <filesystem>
#include <optional>
#include <string_view>

#include "lumbra_bridge/helper/run.hpp"
#include "platform/privacy_permissions.hpp"

namespace zorvik::desktop::helper {

struct PermissionProbe {
  bool screen = false;
  bool accessibility = false;
  zorvik_core::platform::DiskAccess disk = zorvik_core::platform::DiskAccess::Unknown;
  bool operator==(const PermissionProbe&) const = default;
};

// How long a probe child may take.
inline constexpr std::chrono::milliseconds kProbeLimit{5'000};

// The probe's output, trimmed: exactly "screen=0|1 accessibility=0|1
// disk=0|1|?" with single spaces, in that order; anything else is none.
std::optional<PermissionProbe> parse_probe(std::string_view output);

// Starts `app` (the app's own executable, from the path taken at start)
// with ZORVIK_LUMBRA_PERMISSION_PROBE=1 and reads its line once it ended.
// None when it cannot start, runs past its limit on the app's clock (it is
// killed then) or prints anything else.
std::optional<PermissionProbe> probe_permissions(const std::filesystem::path& app, const World& world = {});

// Adds what a probe saw granted to the memo (bits are only added) and
// records a known Full Disk Access answer.
void remember(const PermissionProbe& probe, SystemGrants& grants);

}  // namespace zorvik::desktop::helper
