#pragma once
// The device's one live room session and everything that ends it: the close
// the agent runs itself, and the teardown the room event task runs when the
// server reports the room gone. Always used under the join service's
// session lock.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rtc/client/room_client.hpp"
#include "rtc/join/join_runtime.hpp"

namespace zorvik_agent::rtc::join {

// How long a close waits for the room's close before the handle is dropped:
// a server that never answers must not hold the session lock.
inline constexpr std::chrono::seconds kRoomCloseLimit{5};

// What feeds a published screen track: the pump's task and its stop flag.
struct Capture {
  TaskHandle task;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

struct PublishedTrack {
  std::string sid;
  Capture capture;

  // Stops the pump (the flag, then the task's cancellation) without waiting.
  static void halt(PublishedTrack track);
};

struct Session {
  std::string token;
  std::optional<std::string> room_id;
  std::optional<std::string> controller;
  std::map<std::string, PublishedTrack> published;
  std::shared_ptr<client::Room> room;
  std::optional<TaskHandle> events;
  bool live = false;
};

// Takes every entry out of the map and halts its track.
void abort_published(std::map<std::string, PublishedTrack>& published);

// Ends the session from this side: tracks halted, event task cancelled, room
// closed on `runtime`'s blocking pool (at most kRoomCloseLimit; its error
// ignored), controller cleared, not live. `room_id` and `token` stay. Never
// fails, logs nothing.
void close_session(Session& session, JoinRuntime& runtime, std::chrono::milliseconds close_limit = kRoomCloseLimit);

}  // namespace zorvik_agent::rtc::join
