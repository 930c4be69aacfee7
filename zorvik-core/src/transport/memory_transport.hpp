#pragma once
// A transport that stays inside the process: it records what is published,
// keeps subscriptions, and never delivers or receives a message. Used when the
// profile names no network transport.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transport/transport.hpp"

namespace zorvik_core::transport {

struct RecordedMessage {
  std::string topic;
  std::string payload;
};

class MemoryTransport final : public Transport {
 public:
  Status connect() override;
  Status close() override;
  Status reload_tls() override;
  Status unsubscribe(std::string_view topic) override;
  void on_connect(ConnectHandler handler) override;
  void on_disconnect(DisconnectHandler handler) override;
  bool is_connected() const override;
  Status publish_confirmed(std::string_view topic, std::string_view payload, std::chrono::nanoseconds timeout) override;
  Status publish(std::string_view topic, std::string_view payload) override;
  Status subscribe(std::string_view topic, MessageHandler handler) override;

  // Inspection: every publish in call order, and how often TLS was reloaded.
  std::vector<RecordedMessage> history() const;
  std::uint64_t reload_count() const;
  std::vector<std::string> subscribed_filters() const;

 private:
  mutable std::mutex connected_mu_;
  bool connected_ = false;
  mutable std::mutex reload_mu_;
  std::uint64_t reload_count_ = 0;
  mutable std::mutex history_mu_;
  std::vector<RecordedMessage> history_;
  mutable std::mutex subs_mu_;
  std::vector<std::pair<std::string, MessageHandler>> subscriptions_;
  // Lock order: connect_handlers_mu_, then connected_mu_.
  std::mutex connect_handlers_mu_;
  std::vector<ConnectHandler> connect_handlers_;
  std::mutex disconnect_handlers_mu_;
  std::vector<DisconnectHandler> disconnect_handlers_;
};

}  // namespace zorvik_core::transport
