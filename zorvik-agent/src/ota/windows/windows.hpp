#pragma once
// Maintenance windows: the occurrences of a window set in time, and the gate
// that decides whether a queued session may start now.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::windows {

using Instant = std::chrono::system_clock::time_point;
using MaintenanceWindow = state::MaintenanceWindowRow;

struct LocalDate {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  bool operator==(const LocalDate&) const = default;
};

struct WindowOccurrence {
  std::string window_id;
  Instant starts_at;
  Instant ends_at;
  LocalDate local_date;
  bool operator==(const WindowOccurrence&) const = default;
};

struct WindowGateDecision {
  bool allow = false;
  bool awaiting_window = false;
  bool missed_exhausted = false;
  std::uint64_t jitter_secs = 0;
  std::optional<Instant> next_window_at;
  std::optional<std::string> reason;  // "window_escalation" or "window_missed_exhausted"
};

std::vector<MaintenanceWindow> effective_windows(const std::vector<MaintenanceWindow>& windows,
                                                 const std::optional<std::vector<std::string>>& selection);

std::vector<WindowOccurrence> occurrences_between(const std::vector<MaintenanceWindow>& windows,
                                                  const std::optional<std::vector<std::string>>& selection,
                                                  Instant from, Instant to);

WindowGateDecision evaluate_window_gate(Instant now, std::string_view device_id,
                                        const std::vector<MaintenanceWindow>& windows,
                                        const manifest::Manifest& manifest, Instant queued_at,
                                        std::optional<Instant> started_at, bool skip_jitter,
                                        const std::vector<state::HeldInterval>& hold_intervals);

std::uint64_t current_occurrence_jitter(std::string_view device_id, const std::vector<MaintenanceWindow>& windows,
                                        const std::optional<std::vector<std::string>>& selection, Instant now);

bool should_apply_window_set(const std::optional<state::WindowMeta>& stored, std::string_view new_rev,
                             std::string_view new_computed_at);

zorvik::Result<std::vector<MaintenanceWindow>> load_standing_windows(state::OtaStateStore& store);

// RFC 3339 with any offset; missing or unreadable text gives now.
Instant parse_queued_at(const std::optional<std::string>& text);
// The same; missing or unreadable text gives none.
std::optional<Instant> parse_started_at(const std::optional<std::string>& text);

}  // namespace zorvik_agent::ota::windows
