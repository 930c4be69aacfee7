#pragma once
// The live room connection: connecting once a join cue is authorised,
// publishing the screen as one simulcast video track "lumbra-screen", the
// room event task that follows the room for the life of the connection, and
// bringing the published tracks in line with the desired ones on a token
// refresh. The desired set is always the screen track alone.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "inventory/reports/records.hpp"
#include "rtc/client/room_client.hpp"
#include "rtc/join/payload/rtc_join_payload.hpp"
#include "rtc/join/session.hpp"

namespace zorvik_agent::inventory {
class InventoryService;
}

namespace zorvik_agent::rtc::join {

class RtcJoinService;

using InventoryHandle = std::shared_ptr<inventory::InventoryService>;

enum class JoinDecision : std::uint8_t { Keep, Reconnect, Connect };
std::string_view decision_name(JoinDecision decision);

inline constexpr std::string_view kScreenTrack = "lumbra-screen";
inline constexpr std::chrono::seconds kFirstFrameWait{5};

// The one desired track, whatever is asked for.
std::vector<inventory::HardwareRow> tracks_for_join(InventoryHandle inventory,
                                                    const payload::RtcConnectionParams& parameters);

struct TrackDelta {
  std::vector<std::string> remove;
  std::vector<std::string> add;
  bool operator==(const TrackDelta&) const = default;
};
TrackDelta track_delta(const std::vector<std::string>& current, const std::vector<std::string>& desired);

// The top layer's encoding and the two lower layers (the low one first) for
// a source of this size.
struct ScreenLayers {
  client::VideoEncoding top;
  std::array<client::VideoPreset, 2> lower;
};
ScreenLayers lumbra_screen_layers(std::uint32_t width, std::uint32_t height);

// Publishes the screen track (every row publishes it); the first-frame wait
// and the frame pump run on `runtime`'s blocking pool.
zorvik::Result<PublishedTrack> publish_track(const std::shared_ptr<client::Room>& room,
                                             const inventory::HardwareRow& row, JoinRuntime& runtime);
zorvik::Result<PublishedTrack> publish_lumbra_screen(const std::shared_ptr<client::Room>& room, JoinRuntime& runtime);

// Run on the service's join runtime while the caller holds its session lock;
// the room event task follows the room on behalf of `service`.
zorvik::Status connect_and_publish(const payload::RtcJoinRoomPayload& payload, Session& session,
                                   InventoryHandle inventory, JoinDecision decision, RtcJoinService& service);
zorvik::Status reconcile_desired(const payload::RtcConnectionParams& parameters, Session& session,
                                 InventoryHandle inventory, JoinRuntime& runtime);

}  // namespace zorvik_agent::rtc::join
