#pragma once
// A room server of the project's room protocol on loopback, for tests: a
// secure WebSocket endpoint with a test CA's certificate that admits a join
// whose bearer token is an HS256 JWT signed with its secret and naming a
// room, answers publish, unpublish and close requests, and plays remote
// participants: they join and leave, send data messages (with or without a
// sender), end the room, or leave a close unanswered. It answers each
// track's WebRTC offer from a receiving webrtcbin of its own (ICE on
// 127.0.0.1 alone) and decodes every layer. It records every join, publish
// request and close. Beast and GStreamer stay in the .cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "testing/test_pki.hpp"

namespace zorvik::testing {

// A compact JWT of `claims` signed with HS256 under `secret`.
std::string hs256_token(std::string_view secret, const zorvik::Json& claims);

struct RoomParticipant {
  std::string identity;
  zorvik::Json attributes = zorvik::Json::object();
};

struct RoomJoin {
  std::string room;      // the token's video.room claim
  std::string identity;  // its sub claim
  std::string token;
};

// One layer of a published track as the server decoded it.
struct ReceivedLayer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frames = 0;
  std::uint8_t blue = 0, green = 0, red = 0;  // the last frame's top-left pixel
};

class RoomServer {
 public:
  // Serves on 127.0.0.1 with a server certificate of `ca`; tokens must be
  // signed with `secret`.
  static Result<std::unique_ptr<RoomServer>> start(const TestCa& ca, std::string secret);
  ~RoomServer();
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  std::string url() const;
  std::uint16_t port() const;

  // Participants already in the room when a device joins.
  void set_present(std::vector<RoomParticipant> participants);
  // Close requests from now on are recorded but never answered.
  void set_hang_on_close(bool hang);
  // Publish requests from now on are answered with an error.
  void set_refuse_publish(bool refuse);

  // To every open connection.
  void participant_joins(const RoomParticipant& participant);
  void participant_leaves(const std::string& identity);
  // Over the data channel of each published track, sent once it is open.
  void send_data(const std::string& payload, const std::optional<std::string>& sender);
  void end_room();
  void send_raw(const std::string& text);

  std::vector<RoomJoin> joins() const;
  // Publish and unpublish requests as received (their `id` removed).
  std::vector<zorvik::Json> requests() const;
  std::size_t closes() const;
  // Connections open now.
  std::size_t open_connections() const;
  // Joins refused (bad signature, no room claim, no token).
  std::size_t refusals() const;
  // Every layer received over WebRTC since the start, in order of arrival.
  std::vector<ReceivedLayer> layers() const;

  struct State;

 private:
  explicit RoomServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zorvik::testing
