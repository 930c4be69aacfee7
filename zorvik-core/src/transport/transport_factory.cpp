#include "transport/transport_factory.hpp"

#include "common/text.hpp"
#include "transport/http_polling_transport.hpp"
#include "transport/memory_transport.hpp"
#include "transport/mqtt_transport.hpp"

namespace zorvik_core::transport {

using namespace std::chrono_literals;

// The same fallbacks as the connection defaults, so the result does not
// depend on whether those ran.
namespace {
constexpr std::chrono::milliseconds kPollInterval{250};
constexpr std::chrono::seconds kHttpTimeout{5};
constexpr std::chrono::seconds kKeepAlive{30};
}  // namespace

zorvik::Result<std::unique_ptr<Transport>> build_transport(const ConnectionConfig& c, std::size_t max_payload) {
  if (c.transport.empty() || c.transport == "memory") return std::make_unique<MemoryTransport>();
  if (c.transport == "http") {
    const std::string& base = zorvik::trim(c.http.base_url).empty() ? c.server_url : c.http.base_url;
    if (zorvik::trim(base).empty())
      return zorvik::fail("connection.http.base_url or connection.server_url is required for http transport");
    auto t = ZV_TRY(HttpPollingTransport::create(c.device_id, base, c.http.poll_interval.value_or(kPollInterval),
                                                 c.http.timeout.value_or(kHttpTimeout), c.mqtt.tls));
    return std::unique_ptr<Transport>(std::move(t));
  }
  if (c.transport == "mqtt") {
    std::string password;
    if (!c.mqtt.password_env.empty()) password = read_env_trimmed(c.mqtt.password_env).value_or("");
    auto t = ZV_TRY(MqttTransport::create(c.server_url, c.device_id, c.mqtt.username, password,
                                          c.mqtt.keep_alive.value_or(kKeepAlive), c.mqtt.clean_session.value_or(true),
                                          c.mqtt.tls, max_payload));
    if (c.mqtt.prefer_quic) t = ZV_TRY(std::move(t).quic_first());
    return std::unique_ptr<Transport>(std::make_unique<MqttTransport>(std::move(t)));
  }
  return zorvik::fail("unknown transport type " + zorvik::quoted(c.transport) + " (expected mqtt, http, or memory)");
}

zorvik::Result<std::unique_ptr<datatransport::DataTransport>> build_data_transport(const ConnectionConfig& c) {
  datatransport::DataTransportConfig config;
  config.tls = c.mqtt.tls;
  config.request_timeout = c.http.timeout.value_or(datatransport::HttpDataTransport::kDefaultTimeout);
  // Built on its first request: an MQTT-only run may make none.
  return std::unique_ptr<datatransport::DataTransport>(datatransport::HttpDataTransport::deferred(std::move(config)));
}

}  // namespace zorvik_core::transport
