#pragma once
// In-flight tracking of one MQTT transport: pairs publish waiters and
// subscribed filters with the packet ids the client assigns, which it reports
// only afterwards as "sent" events. Requests are queued in the order they were
// handed to the client and each sent event takes the oldest of its kind.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace zorvik_core::mqtt {
class Client;
class PayloadLoan;
}  // namespace zorvik_core::mqtt

namespace zorvik_core::mqtt_outbox {

namespace detail {
struct OneShot;
}

// Sending end of a one-shot channel for the outcome of a publish. Dropping it
// without sending tells the receiver that no answer will come.
class PublishWaiter {
 public:
  explicit PublishWaiter(std::shared_ptr<detail::OneShot> state) : state_(std::move(state)) {}
  PublishWaiter(PublishWaiter&&) noexcept = default;
  PublishWaiter& operator=(PublishWaiter&& other) noexcept;
  PublishWaiter(const PublishWaiter&) = delete;
  PublishWaiter& operator=(const PublishWaiter&) = delete;
  ~PublishWaiter();

  void acknowledge() &&;
  void fail(std::string reason) &&;

 private:
  void drop();
  std::shared_ptr<detail::OneShot> state_;
};

struct PublishOutcome {
  enum class Kind { acknowledged, failed, dropped, timed_out };
  Kind kind = Kind::timed_out;
  std::string reason;  // for `failed`
};

// Receiving end.
class PublishReceiver {
 public:
  explicit PublishReceiver(std::shared_ptr<detail::OneShot> state) : state_(std::move(state)) {}
  PublishOutcome wait_for(std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<detail::OneShot> state_;
};

std::pair<PublishWaiter, PublishReceiver> publish_channel();

class Outbox {
 public:
  // Queues the waiter (none for a publish nobody waits for) and hands a QoS 1,
  // non-retained publish to the client without blocking. A refusal leaves no
  // trace and fails with "publish <topic>: <client error>".
  zorvik::Status publish_with(std::optional<PublishWaiter> waiter, mqtt::Client& client, std::string_view topic,
                              std::string_view payload);
  // The same with a payload lent to the client instead of copied.
  zorvik::Status publish_with(std::optional<PublishWaiter> waiter, mqtt::Client& client, std::string_view topic,
                              std::shared_ptr<mqtt::PayloadLoan> payload);
  // Queues the filter and hands a QoS 1 SUBSCRIBE to the client without
  // blocking; a refusal fails with "subscribe <filter>: <client error>".
  zorvik::Status subscribe_with(std::string_view filter, mqtt::Client& client);

  void on_outgoing_publish(std::uint16_t packet_id);
  void on_outgoing_subscribe(std::uint16_t packet_id);
  void on_puback(std::uint16_t packet_id);
  // The filter a SUBACK answers, when one was in flight under that id.
  std::optional<std::string> on_suback(std::uint16_t packet_id);
  // Empties everything and sends `message` to every waiter: queued ones first,
  // then in-flight ones by ascending packet id.
  void fail_all(std::string_view message);

  // Entries of all four collections together (diagnostics and tests).
  std::size_t size() const;

 private:
  template <class Payload>
  zorvik::Status hand_publish(std::optional<PublishWaiter> waiter, mqtt::Client& client, std::string_view topic,
                              Payload payload);

  mutable std::mutex mu_;
  std::deque<std::optional<PublishWaiter>> pending_publishes_;
  std::deque<std::string> pending_subscriptions_;
  std::map<std::uint16_t, PublishWaiter> inflight_publishes_;
  std::map<std::uint16_t, std::string> inflight_subscriptions_;
};

}  // namespace zorvik_core::mqtt_outbox
