#include "transport/inflight_outbox.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

#include "transport/mqtt/client.hpp"

namespace zorvik_core::mqtt_outbox {

namespace detail {

// One answer handed from the session thread to the thread waiting for it
// through a futex on `state`: the settler wakes the waiter only when it is
// asleep, and neither side takes a lock.
struct OneShot {
  enum : std::uint32_t { open, sleeping, settled };
  std::atomic<std::uint32_t> state{open};
  PublishOutcome outcome;  // written once, before `state` becomes `settled`

  // Called at most once: only the one PublishWaiter settles, and it lets go of
  // this state as it does.
  void settle(PublishOutcome o) {
    outcome = std::move(o);
    if (state.exchange(settled, std::memory_order_acq_rel) == sleeping)
      ::syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  bool wait_for(std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto deadline = timeout < Clock::time_point::max() - now ? now + timeout : Clock::time_point::max();
    std::uint32_t seen = state.load(std::memory_order_acquire);
    while (seen != settled) {
      if (seen == open && !state.compare_exchange_weak(seen, sleeping, std::memory_order_acquire)) continue;
      auto left = deadline - Clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec rel{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
      // Returns at once when `state` is no longer `sleeping`; woken, timed out
      // or interrupted, the loop looks again.
      ::syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, sleeping, &rel, nullptr, 0);
      seen = state.load(std::memory_order_acquire);
    }
    return true;
  }
};

}  // namespace detail

PublishWaiter& PublishWaiter::operator=(PublishWaiter&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

PublishWaiter::~PublishWaiter() {
  drop();
}

void PublishWaiter::drop() {
  if (state_) std::exchange(state_, nullptr)->settle({PublishOutcome::Kind::dropped, {}});
}

void PublishWaiter::acknowledge() && {
  if (state_) std::exchange(state_, nullptr)->settle({PublishOutcome::Kind::acknowledged, {}});
}

void PublishWaiter::fail(std::string reason) && {
  if (state_) std::exchange(state_, nullptr)->settle({PublishOutcome::Kind::failed, std::move(reason)});
}

PublishOutcome PublishReceiver::wait_for(std::chrono::nanoseconds timeout) {
  if (!state_->wait_for(timeout)) return {};
  return state_->outcome;
}

std::pair<PublishWaiter, PublishReceiver> publish_channel() {
  auto state = std::make_shared<detail::OneShot>();
  return {PublishWaiter(state), PublishReceiver(state)};
}

zorvik::Status Outbox::publish_with(std::optional<PublishWaiter> waiter, mqtt::Client& client, std::string_view topic,
                                    std::string_view payload) {
  return hand_publish(std::move(waiter), client, topic, payload);
}

zorvik::Status Outbox::publish_with(std::optional<PublishWaiter> waiter, mqtt::Client& client, std::string_view topic,
                                    std::shared_ptr<mqtt::PayloadLoan> payload) {
  return hand_publish(std::move(waiter), client, topic, std::move(payload));
}

template <class Payload>
zorvik::Status Outbox::hand_publish(std::optional<PublishWaiter> waiter, mqtt::Client& client, std::string_view topic,
                                    Payload payload) {
  // The lock spans the hand-over so the queue keeps the client's request order.
  std::lock_guard lock(mu_);
  pending_publishes_.push_back(std::move(waiter));
  auto handed = client.try_publish(topic, std::move(payload), mqtt::QoS::at_least_once, false);
  if (!handed) {
    pending_publishes_.pop_back();
    return zorvik::fail("publish " + std::string(topic) + ": " + handed.error().render());
  }
  return {};
}

zorvik::Status Outbox::subscribe_with(std::string_view filter, mqtt::Client& client) {
  std::lock_guard lock(mu_);
  pending_subscriptions_.emplace_back(filter);
  auto handed = client.try_subscribe(std::string(filter), mqtt::QoS::at_least_once);
  if (!handed) {
    pending_subscriptions_.pop_back();
    return zorvik::fail("subscribe " + std::string(filter) + ": " + handed.error().render());
  }
  return {};
}

void Outbox::on_outgoing_publish(std::uint16_t packet_id) {
  std::optional<PublishWaiter> replaced;  // answered (dropped) after the lock is released
  std::lock_guard lock(mu_);
  if (pending_publishes_.empty()) return;
  auto front = std::move(pending_publishes_.front());
  pending_publishes_.pop_front();
  if (!front) return;
  auto [it, inserted] = inflight_publishes_.try_emplace(packet_id, std::move(*front));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(*front);
  }
}

void Outbox::on_outgoing_subscribe(std::uint16_t packet_id) {
  std::lock_guard lock(mu_);
  if (pending_subscriptions_.empty()) return;
  inflight_subscriptions_[packet_id] = std::move(pending_subscriptions_.front());
  pending_subscriptions_.pop_front();
}

void Outbox::on_puback(std::uint16_t packet_id) {
  std::optional<PublishWaiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_publishes_.find(packet_id);
    if (it == inflight_publishes_.end()) return;
    waiter = std::move(it->second);
    inflight_publishes_.erase(it);
  }
  std::move(*waiter).acknowledge();
}

std::optional<std::string> Outbox::on_suback(std::uint16_t packet_id) {
  std::lock_guard lock(mu_);
  auto it = inflight_subscriptions_.find(packet_id);
  if (it == inflight_subscriptions_.end()) return std::nullopt;
  auto filter = std::move(it->second);
  inflight_subscriptions_.erase(it);
  return filter;
}

void Outbox::fail_all(std::string_view message) {
  std::deque<std::optional<PublishWaiter>> pending;
  std::map<std::uint16_t, PublishWaiter> inflight;
  {
    std::lock_guard lock(mu_);
    pending_subscriptions_.clear();
    inflight_subscriptions_.clear();
    pending.swap(pending_publishes_);
    inflight.swap(inflight_publishes_);
  }
  for (auto& w : pending)
    if (w) std::move(*w).fail(std::string(message));
  for (auto& [id, w] : inflight) std::move(w).fail(std::string(message));
}

std::size_t Outbox::size() const {
  std::lock_guard lock(mu_);
  return pending_publishes_.size() + pending_subscriptions_.size() + inflight_publishes_.size() +
         inflight_subscriptions_.size();
}

}  // namespace zorvik_core::mqtt_outbox
