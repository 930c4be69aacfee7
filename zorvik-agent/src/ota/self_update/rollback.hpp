#pragma once
// Rolling back a single-image install: the other slot of an A/B pair, or the
// previous image re-installed in place, through the platform's firmware tools
// ("switch-boot-slot" and "install-firmware"). The tools are started by
// absolute path from the host tools table, never through PATH; only their
// exit status and output are used. The caller holds whatever locks guard the
// version and slot record, and persists them on success.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/self_update/legacy_state.hpp"
#include "ota/self_update/legacy_store.hpp"

namespace zorvik_agent::ota::self_update::install {

inline constexpr std::chrono::milliseconds kFirmwareToolLimit = std::chrono::seconds(3600);

// Runs `program` with no extra environment pairs. Errors: the runner's own
// with `context` above it; "{context}: timed out"; for a non-zero exit
// "{context}: {stderr tail}", or the stdout tail when stderr is empty.
zorvik::Status exec_checked(process::ProcessRunner& runner, const std::string& program,
                            const std::vector<std::string>& args, std::string_view context,
                            std::chrono::milliseconds timeout = kFirmwareToolLimit);

// Boots the other slot ("b" when "a" is active, "a" for anything else) and
// returns its version. Fails with "no previous version available" when that
// slot holds none. `slot_state` and `current_version` change only once the
// switch succeeded.
zorvik::Result<std::string> rollback_ab(process::ProcessRunner& runner, std::string& current_version,
                                        SlotState& slot_state);

// Re-installs the previous image recorded in `records` and returns its
// version; slot A then records that version and path. A record that cannot
// be read counts as none: "no previous version available". A record without
// a path changes the records but runs no tool.
zorvik::Result<std::string> rollback_single(process::ProcessRunner& runner, LegacyUpdateStore& records,
                                            std::string& current_version, SlotState& slot_state);

}  // namespace zorvik_agent::ota::self_update::install
