#include "inventory/portable/collect_rtc.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"

namespace zorvik_agent::inventory::portable::collect_rtc {

using zorvik::Json;

namespace {

const Json* member(const HardwareRow& row, const char* key) {
  if (!row.properties || !row.properties->is_object()) return nullptr;
  auto it = row.properties->find(key);
  return it == row.properties->end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const HardwareRow& row, const char* key) {
  const Json* v = member(row, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

HardwareRow to_local_track(const HardwareRow& device, std::string_view track_kind, std::string_view media,
                           std::string_view source, std::string_view collected_at) {
  const std::string device_id(zorvik::trim(device.identifier));
  std::string track_id(source);
  if (!device_id.empty()) track_id += ":" + device_id;

  HardwareRow t;
  t.kind = std::string(track_kind);
  t.name = device.name;
  t.identifier = track_id;
  t.vendor = device.vendor;
  t.model = device.model;
  t.version = device.version;
  t.capacity = device.capacity;
  t.tenant = device.tenant;
  t.collected_at = std::string(collected_at);
  // nlohmann's object keeps its members in key order.
  Json props = Json::object();
  if (!device_id.empty()) props["device_id"] = device_id;
  props["kind"] = std::string(media);
  props["muted"] = false;
  props["name"] = std::move(track_id);
  props["source"] = std::string(source);
  t.properties = std::move(props);
  return t;
}

std::vector<HardwareRow> rtc_tracks_from_hardware_rows(const std::vector<HardwareRow>& rows,
                                                       std::string_view collected_at) {
  std::vector<HardwareRow> out;
  for (const auto& row : rows) {
    if (row.kind == "camera") {
      out.push_back(to_local_track(row, "rtc_video", "video", "camera", collected_at));
    } else if (row.kind == "audio_device") {
      if (string_member(row, "direction") == "output") continue;
      out.push_back(to_local_track(row, "rtc_audio", "audio", "microphone", collected_at));
    }
  }
  return out;
}

std::vector<RtcTrackCatalogEntry> catalog_entries(const std::vector<HardwareRow>& tracks) {
  std::vector<RtcTrackCatalogEntry> out;
  for (const auto& row : tracks) {
    if (row.kind != "rtc_audio" && row.kind != "rtc_video") continue;
    RtcTrackCatalogEntry e;
    e.kind = string_member(row, "kind").value_or(row.kind == "rtc_audio" ? "audio" : "video");
    e.name = row.identifier;
    e.source = string_member(row, "source").value_or(e.kind == "video" ? "camera" : "microphone");
    const Json* muted = member(row, "muted");
    e.muted = muted != nullptr && muted->is_boolean() && muted->get<bool>();
    e.label = row.name;
    e.device_id = string_member(row, "device_id");
    out.push_back(std::move(e));
  }
  return out;
}

std::string rtc_collect_result_json(const std::vector<RtcTrackCatalogEntry>& entries) {
  // Written by hand: the members keep this order, which a JSON object would sort.
  std::string out = R"({"tracks":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i > 0) out += ',';
    out += R"({"kind":)";
    append_json_string(out, e.kind);
    out += R"(,"name":)";
    append_json_string(out, e.name);
    out += R"(,"source":)";
    append_json_string(out, e.source);
    out += e.muted ? R"(,"muted":true)" : R"(,"muted":false)";
    out += R"(,"label":)";
    append_json_string(out, e.label);
    if (e.device_id) {
      out += R"(,"device_id":)";
      append_json_string(out, *e.device_id);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace zorvik_agent::inventory::portable::collect_rtc
