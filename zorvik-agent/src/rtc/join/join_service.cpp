#include "rtc/join/join_service.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "security/control_message.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::rtc::join {

using lumbra::kLiveLogTarget;
using zorvik::LockPoisoned;
using zorvik::Result;
using zorvik::Status;

namespace {

using Clock = std::chrono::steady_clock;

bool blank(std::string_view s) {
  return zorvik::trim(s).empty();
}

std::string room_field(std::string_view room_id) {
  return lumbra::diagnostic_room_id(room_id);
}

std::string class_name(lumbra::JoinRejection r) {
  return std::string(lumbra::rejection_name(r));
}

std::string join_filter(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root) + "/rtc/control/#";
}

zorvik_core::security::SecurityPolicy normalized(zorvik_core::security::SecurityPolicy policy) {
  policy.normalize();
  return policy;
}

// A lock left broken by a failed holder holds nothing: the caller stops
// with the lock's own message.
zorvik::Error poisoned(const LockPoisoned& e) {
  return zorvik::Error(e.what());
}

void join_worker(RtcJoinService& svc, const zorvik_core::security::SecurityPolicy& policy, const std::string& bytes) {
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
  if (!svc.apply_join(std::move(*cue)))
    zorvik::log::warn(kLiveLogTarget, "Lumbra RTC join failed", {{"reason", "connect_or_publish_failed"}});
}

payload::RtcConnectionParams screen_only() {
  payload::RtcConnectionParams p;
  p.enable_video = true;
  p.video_track = std::string(kScreenTrack);
  return p;
}

}  // namespace

struct RtcJoinService::Intake {
  std::mutex mu;
  RtcJoinService* service = nullptr;  // null once the service stops
};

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

RtcJoinService::RtcJoinService(std::string_view root_topic,
                               std::shared_ptr<zorvik_core::transport::Transport> transport,
                               const zorvik_core::security::SecurityPolicy& policy)
    : filter_(join_filter(root_topic)),
      transport_(std::move(transport)),
      policy_(normalized(policy)),
      intake_(std::make_shared<Intake>()) {}

RtcJoinService::~RtcJoinService() {
  stop();
}

void RtcJoinService::set_pending_window_for_test(std::chrono::milliseconds window) {
  pending_window_ms_ = window.count();
}

Status RtcJoinService::apply_join(payload::RtcJoinRoomPayload cue) {
  if (blank(cue.room_id) || blank(cue.token) || blank(cue.url))
    return zorvik::fail("rtc join missing room_id, token, or url");
  auto authorised = lumbra::authorize_join(cue);
  if (!authorised) {
    const auto rejection = lumbra::rejection_class(authorised.error());
    zorvik::log::info(kLiveLogTarget, "Lumbra RTC cue pending authorization",
                      {{"room_id", room_field(cue.room_id)}, {"reason", class_name(rejection)}});
    try {
      pending_.set(PendingCue{std::move(cue), Clock::now(), rejection});
    } catch (const LockPoisoned& e) {
      return zorvik::fail(poisoned(e));
    }
    return {};
  }
  zorvik::log::info(kLiveLogTarget, "Lumbra RTC cue authorized", {{"room_id", room_field(cue.room_id)}});
  cue.metadata = screen_only();

  auto inventory_copy = [&]() -> Result<InventoryHandle> {
    try {
      return inventory_.get();
    } catch (const LockPoisoned& e) {
      return zorvik::fail(poisoned(e));
    }
  };
  // The session lock is held across the whole room operation.
  try {
    return session_.with([&](Session& session) -> Status {
      const std::string trimmed(zorvik::trim(cue.room_id));
      const bool same = session.room_id && *session.room_id == trimmed;
      if (same && session.live) {
        session.token = cue.token;
        if (session.room) {
          zorvik::log::info(kLiveLogTarget, "rtc join token refresh; reconciling tracks on live session",
                            {{"room_id", room_field(cue.room_id)}});
          InventoryHandle inv = ZV_TRY(inventory_copy());
          return runtime_.block_on([&] { return reconcile_desired(cue.metadata, session, std::move(inv), runtime_); });
        }
        InventoryHandle inv = ZV_TRY(inventory_copy());
        return runtime_.block_on(
            [&] { return connect_and_publish(cue, session, std::move(inv), JoinDecision::Reconnect, *this); });
      }
      InventoryHandle inv = ZV_TRY(inventory_copy());
      const JoinDecision decision = same ? JoinDecision::Reconnect : JoinDecision::Connect;
      return runtime_.block_on([&] { return connect_and_publish(cue, session, std::move(inv), decision, *this); });
    });
  } catch (const LockPoisoned& e) {
    return zorvik::fail(poisoned(e));
  }
}

void RtcJoinService::watch_once() {
  // Each half is skipped when its lock is broken.
  std::optional<PendingCue> copy;
  try {
    copy = pending_.get();
  } catch (const LockPoisoned&) {
  }
  // Under the pending lock, only while the stored cue is still the copy's.
  auto update_stored = [&](auto&& change) {
    try {
      pending_.with([&](std::optional<PendingCue>& pending) {
        if (pending && pending->received == copy->received) change(pending);
      });
    } catch (const LockPoisoned&) {
    }
  };
  if (copy) {
    const auto window = std::chrono::milliseconds(pending_window_ms_.load());
    if (Clock::now() - copy->received > window) {
      zorvik::log::info(kLiveLogTarget, "Lumbra RTC pending cue expired",
                        {{"room_id", room_field(copy->payload.room_id)}, {"reason", class_name(copy->rejection)}});
      update_stored([](std::optional<PendingCue>& pending) { pending.reset(); });
    } else if (auto authorised = lumbra::authorize_join(copy->payload); !authorised) {
      const auto now_class = lumbra::rejection_class(authorised.error());
      if (now_class != copy->rejection) {
        zorvik::log::info(kLiveLogTarget, "Lumbra RTC pending authorization changed",
                          {{"room_id", room_field(copy->payload.room_id)}, {"reason", class_name(now_class)}});
        update_stored([&](std::optional<PendingCue>& pending) { pending->rejection = now_class; });
      }
    } else {
      zorvik::log::info(kLiveLogTarget, "Lumbra RTC pending cue authorized",
                        {{"room_id", room_field(copy->payload.room_id)}});
      update_stored([](std::optional<PendingCue>& pending) { pending.reset(); });
      if (!apply_join(std::move(copy->payload)))
        zorvik::log::warn(kLiveLogTarget, "Lumbra RTC authorized join failed",
                          {{"reason", "connect_or_publish_failed"}});
    }
  }

  try {
    session_.with([&](Session& session) {
      if (!session.live || !session.room_id) return;
      auto permit = lumbra::permit();
      if (!permit || permit->room_id != *session.room_id) runtime_.block_on([&] { close_session(session, runtime_); });
    });
  } catch (const LockPoisoned&) {
  }
}

void RtcJoinService::start_cue_worker(std::string bytes) {
  // One thread per cue: a join may wait seconds for the session lock and
  // must not hold up the transport's dispatcher. A thread that cannot start
  // drops its cue.
  try {
    cue_workers_.start([this, bytes = std::move(bytes)] {
      (void)::pthread_setname_np(::pthread_self(), "rtc-join");
      join_worker(*this, policy_, bytes);
    });
  } catch (const std::system_error&) {
  }
}

Status RtcJoinService::start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  try {
    const bool first = join_filter_.with([&](std::string& stored) {
      if (!stored.empty()) return false;
      stored = filter_;
      return true;
    });
    if (!first) return {};
  } catch (const LockPoisoned& e) {
    return zorvik::fail(poisoned(e));
  }
  ZV_TRY(runtime_.start());
  {
    std::lock_guard intake(intake_->mu);
    intake_->service = this;
  }
  auto handler =
      zorvik_core::transport::make_message_handler([intake = intake_](std::string_view topic, std::string_view bytes) {
        const auto slash = topic.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? topic : topic.substr(slash + 1);
        if (last != "join") return;
        std::lock_guard lock(intake->mu);
        if (intake->service) intake->service->start_cue_worker(std::string(bytes));
      });
  ZV_TRY(transport_->subscribe(filter_, handler));
  zorvik::log::info(kLiveLogTarget, "subscribed rtc/control/# (join)", {{"filter", filter_}});
  try {
    watcher_ = std::jthread([this] {
      (void)::pthread_setname_np(::pthread_self(), "rtc-lumbra-lease");
      while (!watcher_stop_.receive_for(kWatchPeriod)) watch_once();
    });
  } catch (const std::system_error& e) {
    return zorvik::fail(std::string("start thread rtc-lumbra-lease: ") + e.what());
  }
  return {};
}

void RtcJoinService::set_inventory(InventoryHandle inventory) {
  try {
    inventory_.set(std::move(inventory));
  } catch (const LockPoisoned&) {
  }
}

void RtcJoinService::stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard intake(intake_->mu);
    intake_->service = nullptr;
  }
  std::string filter;
  try {
    filter = join_filter_.get();
  } catch (const LockPoisoned&) {
  }
  if (!filter.empty()) (void)transport_->unsubscribe(filter);
  watcher_stop_.send();
  if (watcher_.joinable()) watcher_.join();
  cue_workers_.join_all();
  try {
    session_.with([&](Session& session) { runtime_.block_on([&] { close_session(session, runtime_); }); });
  } catch (const LockPoisoned&) {
  }
  // The session's pumps and event task end within a frame interval or an
  // event wait of being stopped, a room's close within its request limit.
  runtime_.stop();
}

}  // namespace zorvik_agent::rtc::join
