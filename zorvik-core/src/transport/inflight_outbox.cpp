#include "transport/inflight_outbox.hpp"

#include <vector>

#include "transport/mqtt/client.hpp"

namespace zorvik_core::mqtt_outbox {

namespace detail {

struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  PublishOutcome outcome;

  void settle(PublishOutcome o) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      outcome = std::move(o);
    }
    cv.notify_all();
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
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->done; })) return {};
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
