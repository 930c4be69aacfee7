#pragma once
// The publish/subscribe abstraction every module uses to talk to the cloud.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core::transport {

using zorvik::Error;
using zorvik::Status;

// One message as it crosses the HTTP polling endpoints.
struct TransportMessage {
  std::string topic;
  std::string payload;  // raw bytes
  std::uint8_t qos = 0;

  bool operator==(const TransportMessage&) const = default;
};

// Handlers are shared so a transport can copy its lists under a lock and call
// the copies without holding it.
using ConnectHandler = std::shared_ptr<const std::function<void()>>;
using DisconnectHandler = std::shared_ptr<const std::function<void(const Error&)>>;
using MessageHandler = std::shared_ptr<const std::function<void(std::string_view topic, std::string_view payload)>>;

inline ConnectHandler make_connect_handler(std::function<void()> f) {
  return std::make_shared<const std::function<void()>>(std::move(f));
}
inline DisconnectHandler make_disconnect_handler(std::function<void(const Error&)> f) {
  return std::make_shared<const std::function<void(const Error&)>>(std::move(f));
}
inline MessageHandler make_message_handler(std::function<void(std::string_view, std::string_view)> f) {
  return std::make_shared<const std::function<void(std::string_view, std::string_view)>>(std::move(f));
}

// Every operation may be called from any thread. Implementations never call a
// handler while holding one of their own locks, so handlers may call back in.
class Transport {
 public:
  virtual ~Transport() = default;

  virtual Status connect() = 0;
  // Stops the transport for good.
  virtual Status close() = 0;
  // Re-reads the TLS identity after the certificate files were replaced.
  virtual Status reload_tls() { return {}; }
  virtual Status unsubscribe(std::string_view topic) = 0;
  virtual void on_connect(ConnectHandler handler) = 0;
  virtual void on_disconnect(DisconnectHandler handler) = 0;
  virtual bool is_connected() const = 0;
  // Returns once the other side accepted the message, or fails.
  virtual Status publish_confirmed(std::string_view topic, std::string_view payload,
                                   std::chrono::nanoseconds timeout) = 0;
  virtual Status publish(std::string_view topic, std::string_view payload) = 0;
  // `topic` is a filter: the MQTT wildcards + and # are allowed.
  virtual Status subscribe(std::string_view topic, MessageHandler handler) = 0;

  // While the agent starts or stops, its subscriptions are incomplete: from
  // `hold_deliveries` until `release_deliveries`, arriving messages wait
  // unacknowledged and then reach the handlers subscribed by then, in arrival
  // order; what is never released is never acknowledged. Meanwhile a session
  // the broker keeps also keeps its subscriptions there: `unsubscribe` only
  // forgets the handlers. Transports that receive nothing ignore both.
  virtual void hold_deliveries() {}
  virtual void release_deliveries() {}
};

}  // namespace zorvik_core::transport
