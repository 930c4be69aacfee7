#include "rtc/join/connection.hpp"

#include <thread>
#include <unordered_set>

#include "common/log.hpp"
#include "rtc/join/join_service.hpp"
#include "rtc/lumbra/exclusive_controller.hpp"
#include "rtc/lumbra/frame_pump.hpp"
#include "rtc/lumbra/permit.hpp"
#include "rtc/lumbra/screen_socket.hpp"

namespace zorvik_agent::rtc::join {

using lumbra::kLiveLogTarget;
using zorvik::Result;
using zorvik::Status;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBlackWidth = 1280;
constexpr std::uint32_t kBlackHeight = 720;

lumbra::I420Frame black_frame() {
  lumbra::I420Frame f{.width = kBlackWidth, .height = kBlackHeight, .data = {}};
  const std::size_t luma = std::size_t{f.width} * f.height;
  const std::size_t chroma = std::size_t{f.chroma_width()} * f.chroma_height();
  f.data.assign(luma, 16);
  f.data.resize(luma + 2 * chroma, 128);
  return f;
}

// The permit's first frame within the wait, or none.
std::optional<lumbra::Frame> wait_first_frame(const lumbra::Permit& permit) {
  const auto start = Clock::now();
  while (Clock::now() - start < kFirstFrameWait && lumbra::still_valid(permit)) {
    auto got = lumbra::frame(permit);
    if (!got) return std::nullopt;
    if (*got) return std::move(**got);
    std::this_thread::sleep_for(lumbra::kPumpPeriod);
  }
  return std::nullopt;
}

client::VideoPreset lower_layer(std::uint32_t width, std::uint32_t height, std::uint64_t s, std::uint64_t bitrate,
                                double fps) {
  const std::uint64_t short_in = std::min(width, height);
  const std::uint64_t long_in = std::max(width, height);
  const std::uint64_t long_side =
      std::min(long_in & ~std::uint64_t{1}, 2 * ((s * long_in + short_in) / (2 * short_in)));
  const std::uint64_t short_side = s & ~std::uint64_t{1};
  client::VideoPreset p;
  p.width = static_cast<std::uint32_t>(width < height ? short_side : long_side);
  p.height = static_cast<std::uint32_t>(width < height ? long_side : short_side);
  p.encoding = {bitrate, fps};
  return p;
}

// Runs `f` on the session under its lock; a broken lock holds nothing, so
// then nothing runs.
template <class F>
void with_session(RtcJoinService& service, F&& f) {
  try {
    service.session().with(std::forward<F>(f));
  } catch (const zorvik::LockPoisoned&) {
  }
}

void room_disconnect_teardown(RtcJoinService& service, const std::string& room_id, const CancelToken& token) {
  if (auto permit = lumbra::for_room(room_id)) lumbra::disconnect(*permit);
  zorvik::log::info(kLiveLogTarget, "livekit disconnected; room ended", {{"room_id", room_id}});
  with_session(service, [&](Session& s) {
    // A task cancelled by a close has had its session ended already, and
    // the session may belong to the next connection by now.
    if (token.cancelled()) return;
    abort_published(s.published);
    s.controller.reset();
    s.live = false;
    s.room.reset();
  });
}

void room_events(RtcJoinService& service, const std::string& room_id,
                 const std::shared_ptr<client::EventStream>& events, const CancelToken& token) {
  using Kind = client::RoomEvent::Kind;
  while (auto event = events->next([&] { return token.cancelled(); })) {
    switch (event->kind) {
      case Kind::participant_connected:
      case Kind::participant_active: {
        with_session(service, [&](Session& s) {
          lumbra::ExclusiveController::consider_remote(s.controller, event->participant);
        });
        break;
      }
      case Kind::participant_disconnected: {
        const std::string& identity = event->participant.identity;
        if (auto permit = lumbra::for_room(room_id); permit && permit->controller_identity == identity)
          lumbra::disconnect(*permit);
        with_session(service, [&](Session& s) {
          if (s.controller == identity) s.controller.reset();
        });
        break;
      }
      case Kind::data_received:
        if (!lumbra::input(event->data, event->sender.value_or(""), room_id))
          zorvik::log::debug(kLiveLogTarget, "Lumbra RTC input dropped", {{"reason", "input_rejected"}});
        break;
      case Kind::disconnected:
        room_disconnect_teardown(service, room_id, token);
        return;
      case Kind::other:
        break;
    }
  }
}

void log_not_published() {
  zorvik::log::warn(kLiveLogTarget, "Lumbra RTC track not published",
                    {{"track", std::string(kScreenTrack)}, {"reason", "track_publication_failed"}});
}

}  // namespace

std::string_view decision_name(JoinDecision decision) {
  switch (decision) {
    case JoinDecision::Keep:
      return "Keep";
    case JoinDecision::Reconnect:
      return "Reconnect";
    case JoinDecision::Connect:
      return "Connect";
  }
  return "Connect";
}

std::vector<inventory::HardwareRow> tracks_for_join(InventoryHandle inventory, const payload::RtcConnectionParams&) {
  inventory.reset();
  inventory::HardwareRow row;
  row.kind = "rtc_video";
  row.name = "Selected Lumbra screen";
  row.identifier = std::string(kScreenTrack);
  row.properties = zorvik::Json{{"source", std::string(kScreenTrack)}};
  return {row};
}

TrackDelta track_delta(const std::vector<std::string>& current, const std::vector<std::string>& desired) {
  const std::unordered_set<std::string> current_set(current.begin(), current.end());
  const std::unordered_set<std::string> desired_set(desired.begin(), desired.end());
  TrackDelta d;
  for (const auto& c : current)
    if (!desired_set.contains(c)) d.remove.push_back(c);
  for (const auto& w : desired)
    if (!current_set.contains(w)) d.add.push_back(w);
  return d;
}

ScreenLayers lumbra_screen_layers(std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  const std::uint64_t s = std::min(width, height);
  ScreenLayers layers;
  if (s > 720) {
    layers.top = {6'000'000, 30};
    layers.lower = {lower_layer(width, height, 480, 800'000, 15), lower_layer(width, height, 720, 2'500'000, 30)};
  } else {
    const std::uint64_t s1 = std::max<std::uint64_t>(2, std::min<std::uint64_t>(s, 360));
    const std::uint64_t s2 = std::max<std::uint64_t>(2, std::min<std::uint64_t>(s, 480));
    layers.top = {2'500'000, 30};
    layers.lower = {lower_layer(width, height, s1, 400'000, 15), lower_layer(width, height, s2, 800'000, 30)};
  }
  return layers;
}

Result<PublishedTrack> publish_track(const std::shared_ptr<client::Room>& room, const inventory::HardwareRow&,
                                     JoinRuntime& runtime) {
  return publish_lumbra_screen(room, runtime);
}

Result<PublishedTrack> publish_lumbra_screen(const std::shared_ptr<client::Room>& room, JoinRuntime& runtime) {
  lumbra::Permit permit = ZV_TRY(lumbra::permit());
  auto first = std::make_shared<std::optional<lumbra::Frame>>();
  auto wait = runtime.spawn_blocking([first, permit](const CancelToken&) { *first = wait_first_frame(permit); });
  // The wait ends by itself within kFirstFrameWait plus one frame request.
  while (!wait.wait_for(std::chrono::milliseconds(1000))) {
  }
  std::optional<lumbra::Frame> frame = std::move(*first);

  const std::uint32_t width = frame ? frame->width : kBlackWidth;
  const std::uint32_t height = frame ? frame->height : kBlackHeight;
  const ScreenLayers layers = lumbra_screen_layers(width, height);
  auto source = std::make_shared<client::VideoSource>(width, height);
  if (!frame) {
    zorvik::log::warn(kLiveLogTarget, "Lumbra screen sent no frame yet; showing black until it does",
                      {{"reason", "no_first_frame"}});
    source->capture(black_frame());
  }
  client::LocalVideoTrack track{std::string(kScreenTrack), source};
  client::TrackPublishOptions options;
  options.video_encoding = layers.top;
  options.simulcast_layers = {layers.lower[0], layers.lower[1]};
  options.simulcast = true;
  options.source = client::TrackSource::screen_share;
  std::string sid = ZV_TRY(room->publish_track(track, options));

  Capture capture;
  capture.task = runtime.spawn_blocking(
      [permit, frame = std::move(frame), stop = capture.stop, source](const CancelToken&) mutable {
        lumbra::run_frame_pump(lumbra::FramePump{std::move(permit), std::move(frame), stop, source});
      });
  return PublishedTrack{std::move(sid), std::move(capture)};
}

Status connect_and_publish(const payload::RtcJoinRoomPayload& payload, Session& session, InventoryHandle inventory,
                           JoinDecision decision, RtcJoinService& service) {
  JoinRuntime& runtime = service.runtime();
  close_session(session, runtime);
  client::ConnectOptions options;
  options.auto_subscribe = false;
  zorvik::log::info(
      kLiveLogTarget, "connecting livekit",
      {{"room_id", lumbra::diagnostic_room_id(payload.room_id)}, {"decision", std::string(decision_name(decision))}});
  auto connected = client::room_client().connect(payload.url, payload.token, options);
  if (!connected) return zorvik::fail("livekit connect: " + connected.error().render());
  std::shared_ptr<client::Room> room = std::move(*connected);

  std::map<std::string, PublishedTrack> published;
  for (const auto& row : tracks_for_join(std::move(inventory), payload.metadata)) {
    auto track = publish_track(room, row, runtime);
    if (!track) {
      log_not_published();
      continue;
    }
    zorvik::log::info(kLiveLogTarget, "rtc track published", {{"track", row.identifier}});
    published.insert_or_assign(row.identifier, std::move(*track));
  }
  lumbra::ExclusiveController::seed_exclusive(session.controller, room->remote_participants());

  // The service joins this task when it stops, so the task may use it.
  auto events = runtime.spawn_blocking([&service, room_id = payload.room_id, stream = room->events()](
                                           const CancelToken& token) { room_events(service, room_id, stream, token); });
  session.room_id = payload.room_id;
  session.token = payload.token;
  session.live = true;
  session.room = std::move(room);
  session.published = std::move(published);
  session.events = std::move(events);
  return {};
}

Status reconcile_desired(const payload::RtcConnectionParams& parameters, Session& session, InventoryHandle inventory,
                         JoinRuntime& runtime) {
  if (!session.room) return zorvik::fail("rtc join keep without a live room");
  const auto rows = tracks_for_join(std::move(inventory), parameters);
  std::vector<std::string> desired;
  for (const auto& r : rows) desired.push_back(r.identifier);
  std::vector<std::string> current;
  for (const auto& [name, track] : session.published) current.push_back(name);
  const TrackDelta delta = track_delta(current, desired);
  for (const auto& name : delta.remove) {
    auto node = session.published.extract(name);
    if (node.empty()) continue;
    if (session.room->unpublish_track(node.mapped().sid))
      zorvik::log::info(kLiveLogTarget, "rtc track unpublished", {{"track", name}});
    else
      zorvik::log::warn(kLiveLogTarget, "Lumbra RTC track unpublish failed",
                        {{"track", std::string(kScreenTrack)}, {"reason", "track_unpublication_failed"}});
    PublishedTrack::halt(std::move(node.mapped()));
  }
  const std::unordered_set<std::string> to_add(delta.add.begin(), delta.add.end());
  for (const auto& row : rows) {
    if (!to_add.contains(row.identifier)) continue;
    auto track = publish_track(session.room, row, runtime);
    if (!track) {
      log_not_published();
      continue;
    }
    session.published.insert_or_assign(row.identifier, std::move(*track));
    zorvik::log::info(kLiveLogTarget, "rtc track published", {{"track", row.identifier}});
  }
  return {};
}

}  // namespace zorvik_agent::rtc::join
