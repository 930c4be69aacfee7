#pragma once
// The transport every module holds: it wraps the concrete transport and checks
// each publish for payload size, a topic under the device's root topic, and
// the publish gate that the certificate manager closes while the device
// certificate is expired.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "transport/transport.hpp"

namespace zorvik_core::transport {

class GuardedTransport final : public Transport {
 public:
  static constexpr std::size_t kDefaultMaxPayloadBytes = 131072;

  // A limit of 0 means the default.
  GuardedTransport(std::shared_ptr<Transport> inner, std::size_t max_payload_bytes);

  // Sets the root topic (kept untrimmed); blank text means no root.
  GuardedTransport with_root_topic(std::string_view root) &&;

  // The shared gate flag: true pauses every publish but certificate traffic.
  std::shared_ptr<std::atomic<bool>> publish_gate() const { return gate_; }

  // The topic a publish of `payload_len` bytes on `topic` will use, or why it is refused.
  zorvik::Result<std::string> publishable_topic(std::string_view topic, std::size_t payload_len) const;

  Status connect() override { return inner_->connect(); }
  Status close() override { return inner_->close(); }
  Status reload_tls() override { return inner_->reload_tls(); }
  Status unsubscribe(std::string_view topic) override { return inner_->unsubscribe(topic); }
  void on_connect(ConnectHandler handler) override { inner_->on_connect(std::move(handler)); }
  void on_disconnect(DisconnectHandler handler) override { inner_->on_disconnect(std::move(handler)); }
  bool is_connected() const override { return inner_->is_connected(); }
  Status publish_confirmed(std::string_view topic, std::string_view payload, std::chrono::nanoseconds timeout) override;
  Status publish(std::string_view topic, std::string_view payload) override;
  Status subscribe(std::string_view topic, MessageHandler handler) override {
    return inner_->subscribe(topic, std::move(handler));
  }
  void hold_deliveries() override { inner_->hold_deliveries(); }
  void release_deliveries() override { inner_->release_deliveries(); }

  std::size_t max_payload_bytes() const { return max_payload_bytes_; }
  const std::optional<std::string>& root_topic() const { return root_topic_; }

 private:
  std::optional<std::string> root_topic_;
  std::shared_ptr<Transport> inner_;
  std::shared_ptr<std::atomic<bool>> gate_;
  std::size_t max_payload_bytes_;
};

}  // namespace zorvik_core::transport
