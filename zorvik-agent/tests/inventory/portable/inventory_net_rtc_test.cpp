// RTC tracks: cameras and input audio devices as track rows, the catalogue
// entries, and the "rtc" collect through the service on a real state.db.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "inventory/portable/collect_rtc.hpp"
#include "inventory/sweeps/inventory_service_fixture.hpp"

namespace {

namespace rtc = zorvik_agent::inventory::portable::collect_rtc;
namespace inv = zorvik_agent::inventory;
namespace store = zorvik_agent::inventory::store;
using inv::HardwareRow;
using zorvik::Json;
using zorvik::testing::must;
using zorvik_agent::testing::InventoryServiceTest;

HardwareRow device(std::string kind, std::string name, std::string identifier, std::optional<Json> props = {}) {
  HardwareRow r;
  r.kind = std::move(kind);
  r.name = std::move(name);
  r.identifier = std::move(identifier);
  r.properties = std::move(props);
  r.collected_at = "old";
  return r;
}

TEST(InventoryNetRtc, CamerasAndInputDevicesBecomeTracks) {
  HardwareRow cam = device("camera", "FaceTime HD Camera", "  0x8020000005ac8514 \t");
  cam.vendor = "Apple";
  cam.model = "FT1";
  cam.version = "2";
  cam.capacity = 7;
  cam.tenant.project_id = "p";
  const std::vector<HardwareRow> rows = {
      cam,
      device("audio_device", "Speakers", "spk", Json{{"direction", "output"}}),
      device("audio_device", "Built-in Mic", "mic", Json{{"direction", "input"}}),
      device("audio_device", "USB Headset", "usb", Json::array({"output"})),
      device("camera", "Nameless", "   "),
      device("cpu", "CPU", "cpu"),
  };
  const auto tracks = rtc::rtc_tracks_from_hardware_rows(rows, "now");
  ASSERT_EQ(tracks.size(), 4u);

  HardwareRow expected = cam;
  expected.kind = "rtc_video";
  expected.identifier = "camera:0x8020000005ac8514";
  expected.collected_at = "now";
  expected.properties = Json{{"device_id", "0x8020000005ac8514"},
                             {"kind", "video"},
                             {"muted", false},
                             {"name", "camera:0x8020000005ac8514"},
                             {"source", "camera"}};
  EXPECT_EQ(tracks[0], expected);
  EXPECT_EQ(tracks[1].kind, "rtc_audio");
  EXPECT_EQ(tracks[1].identifier, "microphone:mic");
  EXPECT_EQ(tracks[1].name, "Built-in Mic");
  EXPECT_EQ(tracks[2].identifier, "microphone:usb");  // no readable direction: an input
  EXPECT_EQ(tracks[3].identifier, "camera");
  EXPECT_EQ(tracks[3].properties,
            (Json{{"kind", "video"}, {"muted", false}, {"name", "camera"}, {"source", "camera"}}));
}

TEST(InventoryNetRtc, CatalogueEntriesFallBackOnTheTrackKindAndKeepTheirMemberOrder) {
  std::vector<HardwareRow> rows = {
      device("rtc_video", "Cam", "camera:c"),
      device("rtc_audio", "Mic", "microphone:m"),
      device("rtc_video", "Odd", "x", Json{{"kind", "audio"}, {"muted", true}, {"device_id", "d"}}),
      device("rtc_audio", "Typed", "y", Json{{"kind", 5}, {"source", "line-in"}, {"muted", "yes"}}),
      device("camera", "Cam", "c"),
  };
  const auto entries = rtc::catalog_entries(rows);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (rtc::RtcTrackCatalogEntry{"video", "camera:c", "camera", false, "Cam", std::nullopt}));
  EXPECT_EQ(entries[1], (rtc::RtcTrackCatalogEntry{"audio", "microphone:m", "microphone", false, "Mic", std::nullopt}));
  EXPECT_EQ(entries[2], (rtc::RtcTrackCatalogEntry{"audio", "x", "microphone", true, "Odd", "d"}));
  EXPECT_EQ(entries[3], (rtc::RtcTrackCatalogEntry{"audio", "y", "line-in", false, "Typed", std::nullopt}));

  EXPECT_EQ(rtc::rtc_collect_result_json({entries[0], entries[2]}),
            R"({"tracks":[{"kind":"video","name":"camera:c","source":"camera","muted":false,"label":"Cam"},)"
            R"({"kind":"audio","name":"x","source":"microphone","muted":true,"label":"Odd","device_id":"d"}]})");
  EXPECT_EQ(rtc::rtc_collect_result_json({}), R"({"tracks":[]})");
}

TEST_F(InventoryServiceTest, TheRtcCollectReplacesOnlyTrackRowsAndRepublishesTheHardwareReports) {
  std::vector<HardwareRow> capture = {device("camera", "FaceTime HD Camera", "cam-1"),
                                      device("audio_device", "Built-in Mic", "mic-1")};
  inv::ServiceOptions options;
  options.hardware.hardware = [&](std::string_view) -> zorvik::Result<std::vector<HardwareRow>> {
    std::vector<HardwareRow> rows = capture;
    rows.push_back(device("cpu", "CPU", "cpu:0"));
    return rows;
  };
  options.hardware.rtc_tracks = rtc::rtc_tracks_from_hardware_rows;
  options.hardware.rtc_capture = [&](std::string_view) { return capture; };
  auto service = make({}, options);

  ASSERT_TRUE(service->collect_and_update_hw_digest());
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& r : must(store_->list_rows<zorvik_agent::inventory::store::HardwareRow>()))
      out.push_back(r.kind + " " + r.identifier);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(kinds(), (std::vector<std::string>{"audio_device mic-1", "camera cam-1", "cpu cpu:0",
                                               "rtc_audio microphone:mic-1", "rtc_video camera:cam-1"}));

  // A new camera, the microphone gone (now an output): only the tracks change.
  capture = {device("camera", "Studio Display Camera", " cam-2 "),
             device("audio_device", "Built-in Mic", "mic-1", Json{{"direction", "output"}})};
  const auto result = service->collect_and_publish_rtc_result();
  ASSERT_TRUE(result) << result.error().render();
  EXPECT_EQ(*result, R"({"tracks":[{"kind":"video","name":"camera:cam-2","source":"camera","muted":false,)"
                     R"("label":"Studio Display Camera","device_id":"cam-2"}]})");
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"audio_device mic-1", "camera cam-1", "cpu cpu:0", "rtc_video camera:cam-2"}));

  // The digest of what is stored now, recorded and queued, and its full report.
  const std::vector<HardwareRow> stored = must(store_->list_rows<HardwareRow>());
  const std::string digest = inv::digest_hex(stored);
  const auto meta = must(store_->load_meta<zorvik_agent::inventory::store::HardwareRow>());
  EXPECT_EQ(meta.digest, digest);
  const auto digests = queued(topics_.hw_digest_topic);
  ASSERT_FALSE(digests.empty());
  EXPECT_EQ(digests.back()["digest"], digest);
  EXPECT_EQ(digests.back()["entry_count"], 4);
  EXPECT_EQ(digests.back()["collected_at"], meta.last_collected_at.value_or(""));
  const auto chunks = queued(topics_.hw_full_topic);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["digest"], digest);
  EXPECT_EQ(chunks[0]["entries"].size(), 4u);

  // Without capture devices the track rows go and the catalogue is empty.
  capture.clear();
  EXPECT_EQ(must(service->collect_and_publish_rtc_result()), R"({"tracks":[]})");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"audio_device mic-1", "camera cam-1", "cpu cpu:0"}));
}

}  // namespace
