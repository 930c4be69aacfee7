#pragma once
// A transport for devices that reach the cloud over HTTP(S) instead of MQTT:
// one POST per published message, and a background thread that polls for
// pending messages and hands them to the matching handlers.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/owned_thread.hpp"
#include "config/connection.hpp"
#include "transport/transport.hpp"

namespace zorvik_core::transport {

class HttpPollingTransport final : public Transport {
 public:
  // The server is verified against the default roots plus `tls.ca_cert_path`;
  // the client certificate and key of `tls` are presented when both are set.
  // Plain http:// is accepted only for loopback hosts.
  static zorvik::Result<std::unique_ptr<HttpPollingTransport>> create(std::string_view device_id,
                                                                      std::string_view base_url,
                                                                      std::chrono::nanoseconds poll_interval,
                                                                      std::chrono::nanoseconds timeout,
                                                                      const TlsConnectionConfig& tls = {});
  ~HttpPollingTransport() override;
  HttpPollingTransport(const HttpPollingTransport&) = delete;
  HttpPollingTransport& operator=(const HttpPollingTransport&) = delete;

  // base URL + "/api/devices/" + percent-encoded device id + "/" + suffix.
  std::string endpoint(std::string_view suffix) const;
  std::chrono::nanoseconds poll_interval() const { return poll_interval_; }
  std::chrono::nanoseconds request_timeout() const;

  Status connect() override;
  Status close() override;
  Status unsubscribe(std::string_view topic) override;
  void on_connect(ConnectHandler handler) override;
  void on_disconnect(DisconnectHandler handler) override;
  bool is_connected() const override;
  // The same as `publish`: the POST's own request timeout applies.
  Status publish_confirmed(std::string_view topic, std::string_view payload, std::chrono::nanoseconds timeout) override;
  Status publish(std::string_view topic, std::string_view payload) override;
  Status subscribe(std::string_view topic, MessageHandler handler) override;
  // While held the server is not polled.
  void hold_deliveries() override;
  void release_deliveries() override;

  struct Shared;

 private:
  HttpPollingTransport(std::string base_url, std::string device_id, std::chrono::nanoseconds poll_interval,
                       std::shared_ptr<Shared> shared);
  void stop_worker();

  std::string base_url_;
  std::string device_id_;
  std::chrono::nanoseconds poll_interval_;
  std::shared_ptr<Shared> shared_;
  std::mutex worker_mu_;
  std::jthread worker_;
  // A polling thread whose own handler closed the transport; joined later.
  zorvik::KeptThread finishing_;
};

// Keeps ASCII letters, digits, "-", ".", "_" and "~"; every other byte becomes
// "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

}  // namespace zorvik_core::transport
