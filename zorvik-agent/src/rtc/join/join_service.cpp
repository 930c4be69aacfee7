#include "rtc/join/join_service.hpp"

#include <pthread.h>

#include <thread>

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "runtime/runtime.hpp"
#include "security/control_message.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::rtc_join {

using lumbra::kLiveLogTarget;
using zorvik::Result;
using zorvik::Status;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTaskEndLimit{2000};

std::mutex g_service_mu;
std::shared_ptr<RtcJoinService> g_service;
std::atomic<std::int64_t> g_pending_window_ms{std::chrono::milliseconds(kPendingWindow).count()};

std::shared_ptr<RtcJoinService> service_or_create() {
  std::lock_guard l(g_service_mu);
  if (!g_service) g_service = std::make_shared<RtcJoinService>();
  return g_service;
}

bool blank(std::string_view s) {
  return zorvik::trim(s).empty();
}

std::string room_field(std::string_view room_id) {
  return lumbra::diagnostic_room_id(room_id);
}

std::string class_name(lumbra::JoinRejection r) {
  return std::string(lumbra::rejection_name(r));
}

void join_worker(const std::shared_ptr<RtcJoinService>& svc, const zorvik_core::security::SecurityPolicy& policy,
                 const std::string& bytes) {
  auto message = zorvik_core::security::parse_control_message(policy, bytes);
  if (!message) {
    zorvik::log::warn(kLiveLogTarget, "rtc/control/join dropped: rejected by security policy");
    return;
  }
  Result<payload::RtcJoinRoomPayload> cue =
      message->data ? read_join_payload(*message->data) : zorvik::fail("control message has no data");
  if (!cue) {
    zorvik::log::warn(kLiveLogTarget, "Lumbra RTC cue rejected", {{"reason", "payload_schema"}});
    return;
  }
  zorvik::log::info(kLiveLogTarget, "Lumbra RTC cue received", {{"room_id", room_field(cue->room_id)}});
  if (!svc->apply_join(std::move(*cue)))
    zorvik::log::warn(kLiveLogTarget, "Lumbra RTC join failed", {{"reason", "connect_or_publish_failed"}});
}

Result<std::thread> start_named(const char* name, std::function<void()> fn) {
  try {
    return std::thread([name, fn = std::move(fn)] {
      (void)::pthread_setname_np(::pthread_self(), name);
      fn();
    });
  } catch (const std::system_error& e) {
    return zorvik::fail(std::string("start thread ") + name + ": " + e.what());
  }
}

payload::RtcConnectionParams screen_only() {
  payload::RtcConnectionParams p;
  p.enable_video = true;
  p.video_track = std::string(kScreenTrack);
  return p;
}

}  // namespace

Result<payload::RtcJoinRoomPayload> read_join_payload(const zorvik::Json& data) {
  auto node = ZV_TRY(zorvik::json_node_from(data));
  if (node.kind == zorvik::JsonNode::Kind::Array && (node.items.size() < 3 || node.items.size() > 4))
    return zorvik::fail("invalid length " + std::to_string(node.items.size()) + ", expected 3 or 4 members");
  auto r = ZV_TRY(zorvik::JsonRecord::open(node, {"room_id", "token", "url", "metadata"}, "RtcJoinRoomPayload"));
  payload::RtcJoinRoomPayload p;
  p.room_id = ZV_TRY(r.required(0, zorvik::json_string));
  p.token = ZV_TRY(r.required(1, zorvik::json_string));
  p.url = ZV_TRY(r.required(2, zorvik::json_string));
  // A metadata of null is not the defaults: it is refused as a wrong type.
  if (const auto* m = r.get(3)) p.metadata = ZV_TRY(payload::read_connection_params(zorvik::json_value_of(*m)));
  return p;
}

std::shared_ptr<RtcJoinService> service() {
  std::lock_guard l(g_service_mu);
  return g_service;
}

void set_pending_window_for_test(std::chrono::milliseconds window) {
  g_pending_window_ms = window.count();
}

Status RtcJoinService::apply_join(payload::RtcJoinRoomPayload cue) {
  if (blank(cue.room_id) || blank(cue.token) || blank(cue.url))
    return zorvik::fail("rtc join missing room_id, token, or url");
  auto authorised = lumbra::authorize_join(cue);
  if (!authorised) {
    const auto rejection = lumbra::rejection_class(authorised.error());
    zorvik::log::info(kLiveLogTarget, "Lumbra RTC cue pending authorization",
                      {{"room_id", room_field(cue.room_id)}, {"reason", class_name(rejection)}});
    auto held = pending_lock.lock();
    if (!held) return zorvik::fail("rtc join pending lock poisoned");
    pending = PendingCue{std::move(cue), Clock::now(), rejection};
    return {};
  }
  zorvik::log::info(kLiveLogTarget, "Lumbra RTC cue authorized", {{"room_id", room_field(cue.room_id)}});
  cue.metadata = screen_only();

  auto held = session_lock.lock();
  if (!held) return zorvik::fail("rtc join session lock poisoned");
  const std::string trimmed(zorvik::trim(cue.room_id));
  const bool same = session.room_id && *session.room_id == trimmed;
  auto inventory_copy = [&]() -> Result<InventoryHandle> {
    auto inv = inventory_lock.lock();
    if (!inv) return zorvik::fail("rtc join inventory lock poisoned");
    return inventory;
  };
  if (same && session.live) {
    session.token = cue.token;
    if (session.room) {
      zorvik::log::info(kLiveLogTarget, "rtc join token refresh; reconciling tracks on live session",
                        {{"room_id", room_field(cue.room_id)}});
      InventoryHandle inv = ZV_TRY(inventory_copy());
      return join_runtime().block_on([&] { return reconcile_desired(cue.metadata, session, std::move(inv)); });
    }
    InventoryHandle inv = ZV_TRY(inventory_copy());
    return join_runtime().block_on(
        [&] { return connect_and_publish(cue, session, std::move(inv), JoinDecision::Reconnect); });
  }
  InventoryHandle inv = ZV_TRY(inventory_copy());
  const JoinDecision decision = same ? JoinDecision::Reconnect : JoinDecision::Connect;
  return join_runtime().block_on([&] { return connect_and_publish(cue, session, std::move(inv), decision); });
}

void RtcJoinService::watch_once() {
  std::optional<PendingCue> copy;
  if (auto held = pending_lock.lock()) copy = pending;
  if (copy) {
    const auto window = std::chrono::milliseconds(g_pending_window_ms.load());
    if (Clock::now() - copy->received > window) {
      zorvik::log::info(kLiveLogTarget, "Lumbra RTC pending cue expired",
                        {{"room_id", room_field(copy->payload.room_id)}, {"reason", class_name(copy->rejection)}});
      if (auto held = pending_lock.lock()) {
        if (pending && pending->received == copy->received) pending.reset();
      }
    } else if (auto authorised = lumbra::authorize_join(copy->payload); !authorised) {
      const auto now_class = lumbra::rejection_class(authorised.error());
      if (now_class != copy->rejection) {
        zorvik::log::info(kLiveLogTarget, "Lumbra RTC pending authorization changed",
                          {{"room_id", room_field(copy->payload.room_id)}, {"reason", class_name(now_class)}});
        if (auto held = pending_lock.lock()) {
          if (pending && pending->received == copy->received) pending->rejection = now_class;
        }
      }
    } else {
      zorvik::log::info(kLiveLogTarget, "Lumbra RTC pending cue authorized",
                        {{"room_id", room_field(copy->payload.room_id)}});
      if (auto held = pending_lock.lock()) {
        if (pending && pending->received == copy->received) pending.reset();
      }
      if (!apply_join(std::move(copy->payload)))
        zorvik::log::warn(kLiveLogTarget, "Lumbra RTC authorized join failed",
                          {{"reason", "connect_or_publish_failed"}});
    }
  }

  auto held = session_lock.lock();
  if (!held) return;
  if (!session.live || !session.room_id) return;
  auto permit = lumbra::permit();
  if (!permit || permit->room_id != *session.room_id) join_runtime().block_on([&] { close_session(session); });
}

Status install_early_subscription(const zorvik_core::runtime::Runtime& runtime) {
  const auto& config = runtime.config();
  return install_early_subscription(config.root_topic, config.transport, runtime.security());
}

Status install_early_subscription(std::string_view root_topic,
                                  const std::shared_ptr<zorvik_core::transport::Transport>& transport,
                                  const zorvik_core::security::SecurityPolicy& policy) {
  auto svc = service_or_create();
  std::string_view root = root_topic;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  const std::string filter = std::string(root) + "/rtc/control/#";
  {
    auto held = svc->filter_lock.lock();
    if (!held) return zorvik::fail("rtc join filter lock poisoned");
    if (!svc->join_filter.empty()) return {};
    svc->join_filter = filter;
  }
  auto copy = std::make_shared<zorvik_core::security::SecurityPolicy>(policy);
  copy->normalize();
  auto handler =
      zorvik_core::transport::make_message_handler([svc, copy](std::string_view topic, std::string_view bytes) {
        const auto slash = topic.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? topic : topic.substr(slash + 1);
        if (last != "join") return;
        // One thread per cue, let go: a join may wait seconds for the
        // session lock and must not hold up the transport's dispatcher.
        auto worker =
            start_named("rtc-join", [svc, copy, payload = std::string(bytes)] { join_worker(svc, *copy, payload); });
        if (worker) worker->detach();
      });
  ZV_TRY(transport->subscribe(filter, handler));
  zorvik::log::info(kLiveLogTarget, "subscribed rtc/control/# (join)", {{"filter", filter}});
  auto watcher = ZV_TRY(start_named("rtc-lumbra-lease", [svc] {
    while (true) {
      std::this_thread::sleep_for(kWatchPeriod);
      svc->watch_once();
    }
  }));
  watcher.detach();
  return {};
}

void set_inventory(InventoryHandle inventory) {
  auto svc = service();
  if (!svc) return;
  if (auto held = svc->inventory_lock.lock()) svc->inventory = std::move(inventory);
}

void shutdown(zorvik_core::transport::Transport& transport) {
  auto svc = service();
  if (!svc) return;
  std::string filter;
  if (auto held = svc->filter_lock.lock()) filter = svc->join_filter;
  if (!filter.empty()) (void)transport.unsubscribe(filter);
  auto held = svc->session_lock.lock();
  if (!held) return;
  // The session's pumps and event task end within a frame interval or an
  // event wait of being stopped; the module's stop (and the process's exit
  // after it) waits that long for them, and no longer.
  std::vector<TaskHandle> ending;
  for (const auto& [name, track] : svc->session.published) ending.push_back(track.capture.task);
  if (svc->session.events) ending.push_back(*svc->session.events);
  join_runtime().block_on([&] { close_session(svc->session); });
  for (const auto& task : ending) (void)task.wait_for(kTaskEndLimit);
}

}  // namespace zorvik_agent::rtc_join
