#pragma once
// MQTT 3.1.1 control packets as plain values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik_core::mqtt {

enum class PacketType : std::uint8_t {
  connect = 1,
  connack = 2,
  publish = 3,
  puback = 4,
  pubrec = 5,
  pubrel = 6,
  pubcomp = 7,
  subscribe = 8,
  suback = 9,
  unsubscribe = 10,
  unsuback = 11,
  pingreq = 12,
  pingresp = 13,
  disconnect = 14,
};

const char* packet_type_name(PacketType type);

enum class QoS : std::uint8_t { at_most_once = 0, at_least_once = 1, exactly_once = 2 };

struct Will {
  std::string topic;
  std::string message;
  QoS qos = QoS::at_most_once;
  bool retain = false;
};

struct Connect {
  std::string client_id;
  std::uint16_t keep_alive = 0;  // seconds; 0 turns keep-alive off
  bool clean_session = true;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<Will> will;
};

// CONNACK return codes of MQTT 3.1.1.
enum class ConnectReturn : std::uint8_t {
  accepted = 0,
  bad_protocol_version = 1,
  identifier_rejected = 2,
  server_unavailable = 3,
  bad_credentials = 4,
  not_authorized = 5,
};

struct Connack {
  bool session_present = false;
  ConnectReturn code = ConnectReturn::accepted;
};

struct Publish {
  std::string topic;
  std::string payload;
  QoS qos = QoS::at_most_once;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;  // 0 for QoS 0
  // Incoming only, when not 0: the whole packet had this many bytes, more
  // than the decoder's limit; its payload was read through and dropped.
  std::size_t dropped_size = 0;
};

struct Puback {
  std::uint16_t packet_id = 0;
};

struct SubscribeFilter {
  std::string filter;
  QoS qos = QoS::at_least_once;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<SubscribeFilter> filters;
};

// SUBACK return codes: the granted QoS 0..2, or 0x80 for a refused filter.
inline constexpr std::uint8_t suback_failure = 0x80;

struct Suback {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> return_codes;
};

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string> filters;
};

struct Unsuback {
  std::uint16_t packet_id = 0;
};

struct Pingreq {};
struct Pingresp {};
struct Disconnect {};

using Packet = std::variant<Connect, Connack, Publish, Puback, Subscribe, Suback, Unsubscribe, Unsuback, Pingreq,
                            Pingresp, Disconnect>;

PacketType packet_type(const Packet& packet);

// One-line debug notation, e.g. Publish(topic="a/b", qos=1, pkid=3, retain=false, dup=false, payload=12 bytes).
// Passwords are never shown.
std::string describe(const Packet& packet);

}  // namespace zorvik_core::mqtt
