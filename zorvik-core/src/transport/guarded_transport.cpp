#include "transport/guarded_transport.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "transport/topic.hpp"

namespace zorvik_core::transport {
namespace {

constexpr std::string_view kLogTarget = "zorvik_core::transport";

void trace_publish(std::string_view kind, std::string_view topic, std::size_t len) {
  if (std::getenv("ZORVIK_LOG_PUBLISH") == nullptr) return;
  zorvik::log::write_bare_line(fmt::format("{} {} ({} bytes)", kind, topic, len));
}

bool is_certificate_topic(std::string_view topic) {
  return topic.starts_with("$vantrel/devices/") && topic.find("/cert/") != std::string_view::npos;
}

}  // namespace

GuardedTransport::GuardedTransport(std::shared_ptr<Transport> inner, std::size_t max_payload_bytes)
    : inner_(std::move(inner)),
      gate_(std::make_shared<std::atomic<bool>>(false)),
      max_payload_bytes_(max_payload_bytes == 0 ? kDefaultMaxPayloadBytes : max_payload_bytes) {}

GuardedTransport GuardedTransport::with_root_topic(std::string_view root) && {
  if (zorvik::trim(root).empty())
    root_topic_.reset();
  else
    root_topic_ = std::string(root);
  return std::move(*this);
}

zorvik::Result<std::string> GuardedTransport::publishable_topic(std::string_view topic, std::size_t payload_len) const {
  if (payload_len > max_payload_bytes_) return zorvik::fail("payload exceeds security limit");
  auto repaired = ZV_TRY(topic::normalize_publish_topic(root_topic_ ? *root_topic_ : std::string_view{}, topic));
  // Repeated on every publish of the same topic: written at most once a second.
  if (repaired.original)
    zorvik::log::warn_repeated(kLogTarget, topic,
                               "publish topic repaired: the caller built a topic the broker would have denied",
                               {{"from", std::string(topic)}, {"to", repaired.topic}});
  if (gate_->load() && !is_certificate_topic(repaired.topic))
    return zorvik::fail("device certificate is expired; publishing to " + zorvik::quoted(repaired.topic) +
                        " is paused until renewal succeeds");
  return std::move(repaired.topic);
}

Status GuardedTransport::publish(std::string_view topic, std::string_view payload) {
  trace_publish("PUBLISH", topic, payload.size());
  auto to_use = ZV_TRY(publishable_topic(topic, payload.size()));
  return inner_->publish(to_use, payload);
}

Status GuardedTransport::publish_confirmed(std::string_view topic, std::string_view payload,
                                           std::chrono::nanoseconds timeout) {
  trace_publish("PUBLISH(confirmed)", topic, payload.size());
  auto to_use = ZV_TRY(publishable_topic(topic, payload.size()));
  return inner_->publish_confirmed(to_use, payload, timeout);
}

}  // namespace zorvik_core::transport
