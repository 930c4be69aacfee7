// The text inside `value` of a node-control or inventory-control message,
// through the handler both topics share (the policy check, with signed
// control off as it is by default, and the JSON body), then what each does
// with the body on the transport's thread and the node control service
// after it: the inventory's log line (compact_json), the invoke record, the
// schedule's `params` text.
//
// Properties: a body handed on is within the depth bound every body from
// outside is checked against; its compact text reads back as the same value;
// an invoke record that reads writes out as JSON that reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "node_abi/records.hpp"
#include "security/control_subscription.hpp"
#include "security/security_policy.hpp"

namespace sec = zorvik_core::security;

namespace {

bool within_bounds(std::string_view bytes) {
  return zorvik::check_json_bounds(bytes, std::numeric_limits<std::size_t>::max()).has_value();
}

void on_body(const zorvik::Json& body) {
  const std::string compact = zorvik::compact_json(body);
  FUZZ_CHECK(within_bounds(compact));
  auto again = zorvik::parse_json_strict(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == body);

  if (const zorvik::Json* params = zorvik::json_member(body, "params"))
    (void)params->dump(-1, ' ', false, zorvik::Json::error_handler_t::replace);
  if (auto command = node_abi::from_json_value<node_abi::InvokeCommand>(body)) {
    auto written = zorvik::parse_json_strict(node_abi::to_json(*command));
    FUZZ_CHECK(written.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The handler logs every message it drops; a run would be mostly logging.
  ::setenv("ZORVIK_LOG", "off", 1);
  (void)zorvik::log::init_from_env();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sec::SecurityPolicy policy;
  policy.max_payload_bytes = sec::SecurityPolicy::kDefaultMaxPayloadBytes;

  // The message as the cloud sends it: the text as the envelope's `value`.
  zorvik::JsonWriter envelope;
  envelope.begin_object().member("value", text).end_object();
  bool handed_on = false;
  auto handler = sec::json_control_handler(policy, "node control", "fuzz", [&](zorvik::Json body) {
    handed_on = true;
    on_body(body);
  });
  handler("node/control", envelope.text());
  // A text the strict reader takes is handed on whole; no other is.
  if (envelope.text().size() <= policy.max_payload_bytes && zorvik::is_valid_utf8(text) && !zorvik::trim(text).empty())
    FUZZ_CHECK(handed_on == zorvik::parse_json_strict(zorvik::trim(text)).has_value());
  return 0;
}
