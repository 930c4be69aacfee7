#include "rtc/join/payload/rtc_join_payload.hpp"

#include "common/json_record.hpp"

namespace zorvik_agent::rtc::join::payload {

zorvik::Result<RtcConnectionParams> read_connection_params(const zorvik::Json& value) {
  auto node = ZV_TRY(zorvik::json_node_from(value));
  auto r = ZV_TRY(zorvik::JsonRecord::open(
      node, {"enable_audio", "enable_video", "audio_track", "video_track", "audio_tracks", "video_tracks"},
      "RtcConnectionParams"));
  RtcConnectionParams p;
  p.enable_audio = ZV_TRY(r.or_default(0, zorvik::json_bool, false));
  p.enable_video = ZV_TRY(r.or_default(1, zorvik::json_bool, false));
  p.audio_track = ZV_TRY(r.or_default(2, zorvik::json_string, std::string()));
  p.video_track = ZV_TRY(r.or_default(3, zorvik::json_string, std::string()));
  p.audio_tracks = ZV_TRY(r.list(4, zorvik::json_string));
  p.video_tracks = ZV_TRY(r.list(5, zorvik::json_string));
  return p;
}

}  // namespace zorvik_agent::rtc::join::payload
