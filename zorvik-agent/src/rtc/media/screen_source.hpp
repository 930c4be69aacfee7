#pragma once
// The video source of the screen track: I420 frames pushed into a GStreamer
// pipeline that keeps only the newest frame (a slow encoder lowers the frame
// rate instead of queueing) and encodes VP8 for the top layer at the frame's
// own size and for each lower layer at the size it was given.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "rtc/lumbra/frame_pump.hpp"

namespace zorvik_agent::rtc::media {

struct LayerSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate_kbps = 0;  // 0: the top layer's
};

// Sending the layers through WebRTC instead of handing them out: each
// layer's RTP stream carries its rid and the track's mid, one funnel joins
// them into the one simulcast track of webrtcbin, which makes the offer.
// Frames encoded before the peer connection is up are lost on the way, so
// the newest one is sent again once it is (a still screen would otherwise
// show nothing).
struct WebRtcOutput {
  bool loopback_only = false;  // 127.0.0.1 as the ICE agent's only address
  std::string stun_server;     // stun://host:port, or empty
  // turn(s)://user:password@host:port[?transport=udp|tcp]; never logged.
  std::vector<std::string> turn_servers;
  // Called on GStreamer's threads.
  std::function<void(std::string sdp)> on_offer;
  std::function<void(unsigned mline, std::string candidate)> on_candidate;
  // Each text message of the connection's data channel.
  std::function<void(std::string message)> on_data;
};

// The rids of the layers, the top layer first.
inline constexpr const char* kLayerRids[] = {"f", "q", "h"};

struct EncodedFrame {
  std::size_t layer = 0;  // 0 the top layer, then the lower layers in order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool key = false;
  std::uint64_t pts_ns = 0;
  std::string bytes;
};

struct ScreenSourceOptions {
  std::vector<LayerSize> lower_layers;
  std::uint32_t bitrate_kbps = 2500;  // each layer's target
  int cpu_used = 8;                   // libvpx speed setting
  // Called on one of the source's threads for every encoded frame.
  std::function<void(EncodedFrame)> on_encoded;
  std::optional<WebRtcOutput> webrtc;
};

// The pipeline text for these options (one appsrc, a tee, one encoder
// branch per layer ending in an appsink "out<N>").
std::string screen_pipeline_text(const ScreenSourceOptions& options);

class ScreenTrackSource final : public zorvik_agent::rtc::lumbra::VideoFrameSink {
 public:
  // Loads GStreamer on first use and starts the pipeline.
  static zorvik::Result<std::shared_ptr<ScreenTrackSource>> create(ScreenSourceOptions options);
  ~ScreenTrackSource() override;
  ScreenTrackSource(const ScreenTrackSource&) = delete;
  ScreenTrackSource& operator=(const ScreenTrackSource&) = delete;

  // Hands the frame to the pipeline; an older frame not yet taken is dropped.
  void capture(zorvik_agent::rtc::lumbra::I420Frame frame) override;

  // Ends the stream, waits for the encoders to drain and stops the pipeline.
  // No callback of the WebRTC output runs once it returns.
  void close();

  // WebRTC output: the remote side's answer and ICE candidates.
  zorvik::Status set_answer(const std::string& sdp);
  void add_candidate(unsigned mline, const std::string& candidate);

  struct State;

 private:
  explicit ScreenTrackSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// GStreamer's own layout of an I420 picture (rows of each plane padded to 4
// bytes) from the packed planes of `frame`.
std::string gst_i420_layout(const zorvik_agent::rtc::lumbra::I420Frame& frame);

}  // namespace zorvik_agent::rtc::media
