#include "transport/message_json.hpp"

#include <fmt/format.h>

#include "common/json.hpp"

namespace zorvik_core::transport {
namespace {

using zorvik::fail;
using zorvik::Json;
using zorvik::Result;

void append_message(std::string& out, const TransportMessage& m) {
  out += R"({"topic":)";
  out += Json(m.topic).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += R"(,"payload":[)";
  for (size_t i = 0; i < m.payload.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}", static_cast<unsigned char>(m.payload[i]));
  }
  out += fmt::format(R"(],"qos":{}}})", m.qos);
}

Result<std::uint8_t> read_byte(const Json& v, std::string_view what) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && !v.is_number_unsigned())
    return fail(fmt::format("invalid value: integer {}, expected {} from 0 to 255", v.get<std::int64_t>(), what));
  if (v.is_number_unsigned())
    return fail(fmt::format("invalid value: integer {}, expected {} from 0 to 255", v.get<std::uint64_t>(), what));
  return fail(fmt::format("invalid type: {}, expected {} from 0 to 255", zorvik::json_type_name(v), what));
}

Result<TransportMessage> from_parts(const Json& topic, const Json& payload, const Json& qos) {
  TransportMessage m;
  if (!topic.is_string())
    return fail(fmt::format("invalid type: {}, expected a string for topic", zorvik::json_type_name(topic)));
  m.topic = topic.get<std::string>();
  if (!payload.is_array())
    return fail(
        fmt::format("invalid type: {}, expected an array of bytes for payload", zorvik::json_type_name(payload)));
  m.payload.reserve(payload.size());
  for (const auto& b : payload) m.payload.push_back(static_cast<char>(ZV_TRY(read_byte(b, "a payload byte"))));
  m.qos = ZV_TRY(read_byte(qos, "qos"));
  return m;
}

Result<TransportMessage> from_value(const Json& v) {
  if (v.is_object()) {
    for (const char* key : {"topic", "payload", "qos"})
      if (!v.contains(key)) return fail(fmt::format("missing field `{}`", key));
    return from_parts(v.at("topic"), v.at("payload"), v.at("qos"));
  }
  if (v.is_array()) {
    if (v.size() != 3)
      return fail(fmt::format("invalid length {}, expected struct TransportMessage with 3 elements", v.size()));
    return from_parts(v[0], v[1], v[2]);
  }
  return fail(fmt::format("invalid type: {}, expected struct TransportMessage", zorvik::json_type_name(v)));
}

}  // namespace

std::string message_to_json(const TransportMessage& message) {
  std::string out;
  out.reserve(message.topic.size() + message.payload.size() * 4 + 40);
  append_message(out, message);
  return out;
}

std::string messages_to_json(const std::vector<TransportMessage>& messages) {
  std::string out = "[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    append_message(out, messages[i]);
  }
  out += ']';
  return out;
}

Result<TransportMessage> message_from_json(std::string_view text) {
  auto v = ZV_TRY(zorvik::parse_json_strict(text));
  return from_value(v);
}

Result<std::vector<TransportMessage>> messages_from_json(std::string_view text) {
  auto v = ZV_TRY(zorvik::parse_json_strict(text));
  if (!v.is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence of TransportMessage", zorvik::json_type_name(v)));
  std::vector<TransportMessage> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) out.push_back(ZV_TRY_CTX(from_value(v[i]), fmt::format("message {}", i)));
  return out;
}

}  // namespace zorvik_core::transport
