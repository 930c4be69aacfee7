#pragma once
// The RTC connection parameters a join cue carries: which tracks the cloud asks for.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zorvik_agent::rtc::join::payload {

// Every member optional (defaults below); members not named are ignored; a
// repeated member is an error.
struct RtcConnectionParams {
  bool enable_audio = false;
  bool enable_video = false;
  std::string audio_track;
  std::string video_track;
  std::vector<std::string> audio_tracks;
  std::vector<std::string> video_tracks;

  bool operator==(const RtcConnectionParams&) const = default;
};

zorvik::Result<RtcConnectionParams> read_connection_params(const zorvik::Json& value);

// A join cue's `data`: the room, the device's access token, the server URL
// and the tracks asked for.
struct RtcJoinRoomPayload {
  std::string room_id;
  std::string token;
  std::string url;
  RtcConnectionParams metadata;
};

}  // namespace zorvik_agent::rtc::join::payload
