#pragma once
// The JSON form of a transport message used by the HTTP polling endpoints:
// {"topic":"t","payload":[104,105],"qos":1}.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "transport/transport.hpp"

namespace zorvik_core::transport {

// Compact JSON, members in the order topic, payload, qos.
std::string message_to_json(const TransportMessage& message);
// A JSON array of messages in the form above.
std::string messages_to_json(const std::vector<TransportMessage>& messages);

// Accepts the object form (members in any order, unknown members ignored,
// repeated members refused) and the positional form [topic, payload, qos].
zorvik::Result<TransportMessage> message_from_json(std::string_view text);
// A JSON array of messages.
zorvik::Result<std::vector<TransportMessage>> messages_from_json(std::string_view text);

}  // namespace zorvik_core::transport
