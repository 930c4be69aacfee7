#pragma once
// Two slots "a" and "b" for the agent executable, the link slots/current that
// selects one, and the pure rules of a self-update trial on the slots record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/time.hpp"

namespace zorvik_core::platform::agent_slots {

using zorvik::Result;
using zorvik::Status;
using zorvik::SystemTime;
namespace fs = std::filesystem;

inline constexpr std::int32_t kMaxBootAttempts = 3;
inline constexpr std::string_view kBinaryName = "zorvik-agent";

struct AgentSlotsState {
  std::string active_slot;
  std::string active_version;
  std::optional<std::string> pending_slot;
  std::optional<std::string> pending_version;
  std::optional<std::string> pending_deadline;  // RFC 3339
  std::int32_t boot_attempts = 0;
  bool operator==(const AgentSlotsState&) const = default;
};

struct NoPending {
  bool operator==(const NoPending&) const = default;
};
struct CountBoot {
  SystemTime deadline;
  bool operator==(const CountBoot&) const = default;
};
struct Revert {
  std::string active_slot;
  std::string active_version;
  bool operator==(const Revert&) const = default;
};
using ReconcileOutcome = std::variant<NoPending, CountBoot, Revert>;

Status validate_slot_name(std::string_view name);

fs::path slot_binary_path(const fs::path& root, std::string_view slot);
// The executable that slots/current selects (slot "a"'s when the link cannot be read).
fs::path active_slot_path(const fs::path& root);
// Points slots/current at the slot by renaming a fresh link over it.
Status flip_current(const fs::path& root, std::string_view slot);
Status ensure_layout(const fs::path& root, std::string_view default_slot);
// The slot whose executable is running, or none.
Result<std::optional<std::string>> detect_running_slot(const fs::path& root);
Result<fs::path> stage_binary_to_slot(const fs::path& root, std::string_view slot, const fs::path& source);

// The agent's data folder for slots and the platform adapter: the state root itself.
fs::path resolve_data_dir();

// True when ZORVIK_BOOT_COUNTED is exactly "1".
bool boot_already_counted_from_env();

ReconcileOutcome reconcile_slots(const AgentSlotsState& state, std::string_view booted_slot, SystemTime now);
void arm_pending(AgentSlotsState& state, std::string_view slot, std::string_view version, std::int64_t window_secs,
                 SystemTime now);
void increment_boot_attempt(AgentSlotsState& state);
bool confirm_self_update(AgentSlotsState& state);
void clear_pending(AgentSlotsState& state);
void apply_revert(AgentSlotsState& state);

}  // namespace zorvik_core::platform::agent_slots
