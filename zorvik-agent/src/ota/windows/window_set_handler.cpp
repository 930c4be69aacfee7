#include "ota/windows/window_set_handler.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/text.hpp"
#include "security/control_message.hpp"

namespace zorvik_agent::ota::windows {

using zorvik::JsonNode;
using zorvik::JsonRecord;
using zorvik::Result;
using zorvik::Status;

namespace {

Result<MaintenanceWindow> read_window(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"window_id", "timezone", "days_of_week", "start_time", "duration_minutes"},
                                   "MaintenanceWindow"));
  MaintenanceWindow w;
  w.window_id = ZV_TRY(r.required(0, zorvik::json_string));
  w.timezone = ZV_TRY(r.required(1, zorvik::json_string));
  w.days_of_week = ZV_TRY(r.required(2, [](const JsonNode& n) { return zorvik::json_list(n, zorvik::json_i32); }));
  w.start_time = ZV_TRY(r.required(3, zorvik::json_string));
  w.duration_minutes = ZV_TRY(r.required(4, zorvik::json_i32));
  return w;
}

// Stores `wire` when the revision rule allows; true when stored.
Result<bool> apply(state::OtaStateStore& store, WindowSetWire wire) {
  auto meta = ZV_TRY(store.load_window_meta());
  if (!should_apply_window_set(meta, wire.windows_rev, wire.computed_at)) return false;
  state::WindowSet set{std::move(wire.windows_rev), std::move(wire.computed_at), std::move(wire.windows)};
  ZV_TRY(store.replace_window_set(set));
  return true;
}

}  // namespace

Result<WindowSetWire> decode_window_set(const JsonNode& node) {
  auto r = ZV_TRY(JsonRecord::open(node, {"windows_rev", "windows", "computed_at"}, "WindowSetWire"));
  WindowSetWire w;
  w.windows_rev = ZV_TRY(r.required(0, zorvik::json_string));
  w.windows = ZV_TRY(r.required(1, [](const JsonNode& n) { return zorvik::json_list(n, read_window); }));
  w.computed_at = ZV_TRY(r.required(2, zorvik::json_string));
  return w;
}

Result<WindowSetWire> decode_window_set(const zorvik::Json& value) {
  auto node = ZV_TRY(zorvik::json_node_from(value));
  return decode_window_set(node);
}

std::string window_topic(std::string_view device_id, std::string_view leaf) {
  return fmt::format("$vantrel/devices/{}/ota-window/{}", zorvik::trim(device_id), leaf);
}

struct WindowSetHandler::Shared {
  std::string device_id;
  zorvik_core::security::SecurityPolicy policy;
  std::shared_ptr<state::OtaStateStore> store;

  // Anything that does not verify, decode or store is dropped unanswered.
  void on_message(std::string_view payload) const {
    auto message = zorvik_core::security::parse_control_message(policy, payload);
    if (!message || !message->data) return;
    auto wire = decode_window_set(*message->data);
    if (!wire) return;
    std::string rev = wire->windows_rev;
    auto applied = apply(*store, std::move(*wire));
    if (!applied || !*applied) return;
    zorvik::JsonWriter ack;
    ack.begin_object().member("windows_rev", rev).end_object();
    // A failed insert is dropped: the next set, or the enumerate reply, carries the revision.
    (void)store->outbox()->outbox_insert(window_topic(device_id, "ack"), ack.text(),
                                         store->tenant_stamp(zorvik::trim(device_id)), std::nullopt, false);
  }
};

WindowSetHandler::WindowSetHandler(std::string device_id, zorvik_core::security::SecurityPolicy policy,
                                   std::shared_ptr<state::OtaStateStore> store,
                                   std::shared_ptr<zorvik_core::transport::Transport> transport)
    : shared_(std::make_shared<Shared>(Shared{std::move(device_id), std::move(policy), std::move(store)})),
      transport_(std::move(transport)) {}

std::string WindowSetHandler::set_topic() const {
  return window_topic(shared_->device_id, "set");
}

std::string WindowSetHandler::ack_topic() const {
  return window_topic(shared_->device_id, "ack");
}

Status WindowSetHandler::start() {
  // The subscription keeps the shared part alive for messages still in
  // flight; it does not hold the transport, so it never keeps its own
  // transport alive.
  return transport_->subscribe(
      set_topic(), zorvik_core::transport::make_message_handler(
                       [s = shared_](std::string_view, std::string_view payload) { s->on_message(payload); }));
}

Status WindowSetHandler::stop() {
  return transport_->unsubscribe(set_topic());
}

Result<bool> WindowSetHandler::apply_enumerate_block(const zorvik::Json& message) {
  if (!message.is_object()) return false;
  auto block = message.find("windows");
  if (block == message.end()) return false;
  auto wire = ZV_TRY_CTX(decode_window_set(*block), "decode enumerate windows block");
  return apply(*shared_->store, std::move(wire));
}

}  // namespace zorvik_agent::ota::windows
