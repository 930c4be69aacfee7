#pragma once
// Strict MQTT 3.1.1 wire codec. Decoding is incremental and bounded: a packet
// whose announced size exceeds the limit is refused from its fixed header,
// before any of its body is buffered, except a PUBLISH: its topic and packet
// id are read, its payload is read through and dropped, and it is handed on
// with no payload and `dropped_size` set, so that the stream goes on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"
#include "transport/mqtt/packet.hpp"

namespace zorvik_core::mqtt {

// Largest remaining length the four-byte length field can carry.
inline constexpr std::size_t max_remaining_length = 268'435'455;

enum class CodecErrc {
  malformed = 1,    // the bytes break the packet grammar
  too_large,        // the packet exceeds the configured maximum size
  unsupported,      // a valid packet this client does not handle (QoS 2 flow)
  invalid_request,  // a packet we were asked to encode is not valid MQTT
};
const std::error_category& codec_category();
inline std::error_code make_error_code(CodecErrc e) {
  return {static_cast<int>(e), codec_category()};
}

// Appends the wire form of `packet` to `out`; fails (leaving `out` as it was)
// when the packet cannot be expressed validly.
zorvik::Status encode(const Packet& packet, std::string& out);

// Bytes `encode` would produce for a PUBLISH, without building it.
std::size_t publish_packet_size(std::string_view topic, std::size_t payload_size, QoS qos);

// Appends a PUBLISH of `payload_size` bytes up to where its payload starts:
// fixed header, topic and, above QoS 0, the packet id. Nothing is checked, so
// the topic and size must already have passed `check_topic_name` and the
// packet size limit.
void encode_publish_head(std::string_view topic, std::size_t payload_size, QoS qos, bool retain, bool dup,
                         std::uint16_t packet_id, std::string& out);

// Topic names carry no wildcards; filters may, in whole levels only
// ("a/+/b", "a/#"). Both are non-empty UTF-8 without U+0000, at most 65,535 bytes.
zorvik::Status check_topic_name(std::string_view topic);
zorvik::Status check_topic_filter(std::string_view filter);

class Decoder {
 public:
  explicit Decoder(std::size_t max_packet_size) : max_packet_size_(max_packet_size) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }

  // The next whole packet, none while more bytes are needed, or an error. After
  // an error the decoder stays failed: the stream cannot be resynchronised.
  zorvik::Result<std::optional<Packet>> next();

  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  std::size_t max_packet_size_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t skip_ = 0;  // bytes of a dropped payload still to come
  std::optional<zorvik::Error> failed_;
};

// Decodes exactly one packet from a complete buffer (tests and tools).
zorvik::Result<Packet> decode_one(std::string_view bytes, std::size_t max_packet_size = max_remaining_length + 5);

}  // namespace zorvik_core::mqtt

template <>
struct std::is_error_code_enum<zorvik_core::mqtt::CodecErrc> : std::true_type {};
