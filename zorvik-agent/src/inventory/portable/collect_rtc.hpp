#pragma once
// The RTC track catalogue: every camera and input audio device of the
// hardware inventory as a local track row ("rtc_video", "rtc_audio"), and the
// catalogue entries the "rtc" collect answers with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::portable::collect_rtc {

HardwareRow to_local_track(const HardwareRow& device, std::string_view track_kind, std::string_view media,
                           std::string_view source, std::string_view collected_at);
// The track rows of the camera and audio rows, in their order; output audio
// devices give none.
std::vector<HardwareRow> rtc_tracks_from_hardware_rows(const std::vector<HardwareRow>& rows,
                                                       std::string_view collected_at);

struct RtcTrackCatalogEntry {
  std::string kind;
  std::string name;
  std::string source;
  bool muted = false;
  std::string label;
  std::optional<std::string> device_id;
  bool operator==(const RtcTrackCatalogEntry&) const = default;
};

// One entry per "rtc_audio" or "rtc_video" row, in order.
std::vector<RtcTrackCatalogEntry> catalog_entries(const std::vector<HardwareRow>& tracks);
// {"tracks":[{"kind","name","source","muted","label"[,"device_id"]}...]}, compact.
std::string rtc_collect_result_json(const std::vector<RtcTrackCatalogEntry>& entries);

}  // namespace zorvik_agent::inventory::portable::collect_rtc
