#pragma once
// The room operations the screen sessions use, by role: connecting with a
// URL, an access token and options; the room's event stream; publishing and
// unpublishing a video track with simulcast layers; the identities and
// attributes of remote participants; closing the room. One backend is
// compiled in (the project's own room protocol over secure WebSocket);
// another can sit behind the same interface.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "rtc/lumbra/exclusive_controller.hpp"
#include "rtc/lumbra/frame_pump.hpp"

namespace zorvik_agent::rtc::client {

using lumbra::RemoteParticipant;

struct ConnectOptions {
  bool auto_subscribe = true;
};

struct VideoEncoding {
  std::uint64_t max_bitrate = 0;  // bit/s
  double max_framerate = 0;
};

// One lower simulcast layer.
struct VideoPreset {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  VideoEncoding encoding;

  bool operator==(const VideoPreset&) const = default;
};

enum class TrackSource : std::uint8_t { unknown, camera, screen_share };

struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;
  std::vector<VideoPreset> simulcast_layers;
  bool simulcast = false;
  TrackSource source = TrackSource::unknown;
};

// The pictures of a local video track: the newest frame handed in is the
// one the backend sends next; frames captured before the track is published
// are kept until it is.
class VideoSource final : public lumbra::VideoFrameSink {
 public:
  VideoSource(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  void capture(lumbra::I420Frame frame) override;
  // Where frames go from now on (the backend's encoder); the frame kept so
  // far goes there first.
  void attach(std::shared_ptr<lumbra::VideoFrameSink> sink);
  void detach();
  std::uint64_t frames_captured() const;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  mutable std::mutex mu_;
  std::optional<lumbra::I420Frame> pending_;
  std::shared_ptr<lumbra::VideoFrameSink> sink_;
  std::uint64_t captured_ = 0;
};

struct LocalVideoTrack {
  std::string name;
  std::shared_ptr<VideoSource> source;
};

struct RoomEvent {
  enum class Kind : std::uint8_t {
    participant_connected,
    participant_active,
    participant_disconnected,
    data_received,
    disconnected,
    other,
  };
  Kind kind = Kind::other;
  RemoteParticipant participant;      // the three participant events
  std::string data;                   // data_received: the payload bytes
  std::optional<std::string> sender;  // data_received: the sending participant, when known
};

// The room's events in order. The backend pushes; one reader takes them.
class EventStream {
 public:
  void push(RoomEvent event);
  // Ends the stream: the reader gets what was pushed, then nothing.
  void end();
  // The next event; none once the stream has ended, or when `cancelled`
  // returns true at one of its checks (every 100 ms while waiting).
  template <class Pred>
  std::optional<RoomEvent> next(Pred cancelled) {
    std::unique_lock l(mu_);
    while (queue_.empty() && !ended_) {
      if (cancelled()) return std::nullopt;
      cv_.wait_for(l, std::chrono::milliseconds(100));
    }
    if (cancelled() || queue_.empty()) return std::nullopt;
    RoomEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RoomEvent> queue_;
  bool ended_ = false;
};

class Room {
 public:
  virtual ~Room() = default;
  // Publishes the track through the local participant; the publication's sid.
  virtual zorvik::Result<std::string> publish_track(const LocalVideoTrack& track,
                                                    const TrackPublishOptions& options) = 0;
  virtual zorvik::Status unpublish_track(const std::string& sid) = 0;
  virtual std::vector<RemoteParticipant> remote_participants() = 0;
  virtual std::shared_ptr<EventStream> events() = 0;
  // Leaves the room and waits for the server's acknowledgement; an error
  // when the room was already closed or the close failed.
  virtual zorvik::Status close() = 0;
};

class RoomClient {
 public:
  virtual ~RoomClient() = default;
  virtual zorvik::Result<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                                        const ConnectOptions& options) = 0;
};

// The backend compiled in.
RoomClient& room_client();

}  // namespace zorvik_agent::rtc::client
