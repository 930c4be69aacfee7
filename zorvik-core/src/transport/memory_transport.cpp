#include "transport/memory_transport.hpp"

#include <algorithm>

namespace zorvik_core::transport {

Status MemoryTransport::connect() {
  std::vector<ConnectHandler> handlers;
  {
    std::lock_guard hl(connect_handlers_mu_);
    {
      std::lock_guard cl(connected_mu_);
      connected_ = true;
    }
    handlers = connect_handlers_;
  }
  for (const auto& h : handlers) (*h)();
  return {};
}

Status MemoryTransport::close() {
  {
    std::lock_guard l(connected_mu_);
    connected_ = false;
  }
  // Like a network transport, a closed one lets its handlers go, and with
  // them the services they keep alive (which often hold this transport).
  std::vector<std::pair<std::string, MessageHandler>> subscriptions;
  std::vector<ConnectHandler> connects;
  std::vector<DisconnectHandler> disconnects;
  {
    std::lock_guard l(subs_mu_);
    subscriptions.swap(subscriptions_);
  }
  {
    std::lock_guard l(connect_handlers_mu_);
    connects.swap(connect_handlers_);
  }
  {
    std::lock_guard l(disconnect_handlers_mu_);
    disconnects.swap(disconnect_handlers_);
  }
  return {};
}

Status MemoryTransport::reload_tls() {
  std::lock_guard l(reload_mu_);
  ++reload_count_;
  return {};
}

Status MemoryTransport::unsubscribe(std::string_view topic) {
  std::lock_guard l(subs_mu_);
  std::erase_if(subscriptions_, [&](const auto& s) { return s.first == topic; });
  return {};
}

void MemoryTransport::on_connect(ConnectHandler handler) {
  bool call_now;
  {
    std::lock_guard hl(connect_handlers_mu_);
    {
      std::lock_guard cl(connected_mu_);
      call_now = connected_;
    }
    connect_handlers_.push_back(handler);
  }
  if (call_now) (*handler)();
}

void MemoryTransport::on_disconnect(DisconnectHandler handler) {
  std::lock_guard l(disconnect_handlers_mu_);
  disconnect_handlers_.push_back(std::move(handler));
}

bool MemoryTransport::is_connected() const {
  std::lock_guard l(connected_mu_);
  return connected_;
}

Status MemoryTransport::publish_confirmed(std::string_view topic, std::string_view payload, std::chrono::nanoseconds) {
  return publish(topic, payload);
}

Status MemoryTransport::publish(std::string_view topic, std::string_view payload) {
  std::lock_guard l(history_mu_);
  history_.push_back(RecordedMessage{std::string(topic), std::string(payload)});
  return {};
}

Status MemoryTransport::subscribe(std::string_view topic, MessageHandler handler) {
  std::lock_guard l(subs_mu_);
  subscriptions_.emplace_back(std::string(topic), std::move(handler));
  return {};
}

std::vector<RecordedMessage> MemoryTransport::history() const {
  std::lock_guard l(history_mu_);
  return history_;
}

std::uint64_t MemoryTransport::reload_count() const {
  std::lock_guard l(reload_mu_);
  return reload_count_;
}

std::vector<std::string> MemoryTransport::subscribed_filters() const {
  std::lock_guard l(subs_mu_);
  std::vector<std::string> out;
  for (const auto& s : subscriptions_) out.push_back(s.first);
  return out;
}

}  // namespace zorvik_core::transport
