#include "rtc/join/session.hpp"

#include <future>

namespace zorvik_agent::rtc::join {

void PublishedTrack::halt(PublishedTrack track) {
  if (track.capture.stop) track.capture.stop->store(true, std::memory_order_release);
  track.capture.task.cancel();
}

void abort_published(std::map<std::string, PublishedTrack>& published) {
  auto taken = std::exchange(published, {});
  for (auto& [name, track] : taken) PublishedTrack::halt(std::move(track));
}

void close_session(Session& session, JoinRuntime& runtime, std::chrono::milliseconds close_limit) {
  abort_published(session.published);
  if (auto events = std::exchange(session.events, std::nullopt)) events->cancel();
  if (auto room = std::exchange(session.room, nullptr)) {
    // The close runs on the blocking pool holding its own reference, so a
    // close that never returns is left behind with the handle it holds.
    auto close = runtime.spawn_blocking([room](const CancelToken&) { (void)room->close(); });
    (void)close.wait_for(close_limit);
  }
  session.controller.reset();
  session.live = false;
}

}  // namespace zorvik_agent::rtc::join
