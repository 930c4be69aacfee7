#pragma once
// What the tests of a module's control topic share: control messages signed
// as the cloud signs them, and an inbox of the messages a cloud-side client
// received on the report topics.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "security/control_message.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "transport/mqtt_transport.hpp"
#include "transport/transport.hpp"

namespace agent_testing {

// A control message with `action` and `data`, signed with `key` (unsigned
// when the key is empty).
inline std::string control_payload(const std::string& action, const std::string& key, const std::string& nonce,
                                   const std::optional<zorvik::Json>& data = std::nullopt) {
  zorvik_core::security::ControlMessage m;
  m.action = action;
  m.data = data;
  m.timestamp = zorvik::rfc3339(zorvik::now());
  m.nonce = nonce;
  zorvik::Json j = {{"action", action}, {"timestamp", m.timestamp}, {"nonce", nonce}};
  if (data) j["data"] = *data;
  if (!key.empty()) {
    auto sig = zorvik_core::security::compute_control_signature(key, m);
    EXPECT_TRUE(sig);
    j["signature"] = zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  }
  return j.dump();
}

// Messages received by a handler, from any thread; "probe" messages are only counted.
class Inbox {
 public:
  zorvik_core::transport::MessageHandler handler() {
    return zorvik_core::transport::make_message_handler([this](std::string_view, std::string_view payload) {
      std::lock_guard l(mu_);
      if (payload == "probe")
        ++probes_;
      else
        messages_.emplace_back(payload);
    });
  }
  std::size_t probes() const {
    std::lock_guard l(mu_);
    return probes_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }
  std::size_t size() const { return messages().size(); }
  bool wait_for(std::size_t n) const {
    return zorvik::testing::eventually([&] { return size() >= n; }, std::chrono::seconds(30));
  }
  // The next `n` messages after those already taken; empty when they do not come.
  std::vector<std::string> take(std::size_t n) {
    if (!wait_for(taken_ + n)) return {};
    auto all = messages();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(taken_),
                                 all.begin() + static_cast<std::ptrdiff_t>(taken_ + n));
    taken_ += n;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::size_t probes_ = 0;
  std::size_t taken_ = 0;
};

// A broker on loopback and the cloud's client on it, subscribed to each
// topic into its inbox; returns once the client's own probe came back on
// every topic, so the subscriptions are in place.
inline void start_cloud(std::unique_ptr<zorvik::testing::MosquittoBroker>& broker,
                        std::shared_ptr<zorvik_core::transport::MqttTransport>& cloud,
                        const std::vector<std::pair<std::string, Inbox*>>& topics) {
  using namespace std::chrono_literals;
  auto started = zorvik::testing::MosquittoBroker::start();
  ASSERT_TRUE(started) << started.error().render();
  broker = std::move(*started);
  auto client = zorvik_core::transport::MqttTransport::create(broker->url(), "cloud", "", "", 30s, true, {}, 131072);
  ASSERT_TRUE(client) << client.error().render();
  cloud = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*client));
  for (const auto& [topic, inbox] : topics) ASSERT_TRUE(cloud->subscribe(topic, inbox->handler()));
  ASSERT_TRUE(cloud->connect());
  for (const auto& [topic, inbox] : topics)
    ASSERT_TRUE(zorvik::testing::eventually(
        [&, t = topic, box = inbox] { return cloud->publish(t, "probe") && box->probes() > 0; }, 30s));
}

}  // namespace agent_testing
