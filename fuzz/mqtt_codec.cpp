// The MQTT decoder fed in chunks. Input: byte 0 chooses the chunk sizes,
// byte 1 the packet-size limit, the rest is the byte stream from the broker.
//
// Properties: the packets and the error do not depend on how the stream was
// cut; every decoded packet encodes back to the bytes it came from (its
// remaining length written in the fewest bytes); an encoded packet decodes to
// one that encodes the same; a failed decoder stays failed. A PUBLISH over
// the limit is the exception: it comes without its payload, which the stream
// goes on past.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "transport/mqtt/codec.hpp"

namespace mqtt = zorvik_core::mqtt;

namespace {

struct Decoded {
  std::vector<mqtt::Packet> packets;
  std::vector<std::string_view> wires;  // the bytes of each packet
  std::optional<std::string> error;
};

// Cuts `stream` at sizes drawn from `seed` (seed 0: one piece).
Decoded decode_stream(std::string_view stream, std::size_t limit, std::uint8_t seed) {
  Decoded out;
  mqtt::Decoder decoder(limit);
  std::minstd_rand rng(seed);
  std::size_t fed = 0, consumed = 0;
  while (!out.error) {
    auto next = decoder.next();
    if (!next) {
      out.error = next.error().message();
      // Failed for good, whatever comes after.
      decoder.feed(stream.substr(fed, 1));
      auto again = decoder.next();
      FUZZ_CHECK(!again && again.error().message() == *out.error);
      break;
    }
    if (*next) {
      std::size_t now_consumed = fed - decoder.buffered();
      FUZZ_CHECK(now_consumed > consumed);
      // A PUBLISH over the limit ends where its size says, fed or not yet.
      if (auto* pub = std::get_if<mqtt::Publish>(&**next); pub && pub->dropped_size > 0) {
        FUZZ_CHECK(pub->dropped_size > limit && pub->payload.empty());
        now_consumed = consumed + pub->dropped_size;
      }
      out.wires.push_back(stream.substr(consumed, now_consumed - consumed));
      out.packets.push_back(std::move(**next));
      consumed = now_consumed;
      continue;
    }
    if (fed == stream.size()) break;
    std::size_t piece = seed == 0 ? stream.size() : 1 + rng() % (4u * seed);
    piece = std::min(piece, stream.size() - fed);
    decoder.feed(stream.substr(fed, piece));
    fed += piece;
  }
  return out;
}

std::size_t header_size(std::string_view wire) {
  std::size_t n = 1;
  while (n < wire.size() && (static_cast<std::uint8_t>(wire[n]) & 0x80)) ++n;
  return n + 1;
}

std::string encode(const mqtt::Packet& p) {
  std::string out;
  auto s = mqtt::encode(p, out);
  FUZZ_CHECK(s.has_value());  // whatever decodes is valid MQTT
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t seed = data[0];
  std::size_t limit = data[1] == 0 ? mqtt::max_remaining_length + 5 : 16 + std::size_t{data[1]} * data[1];
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto cut = decode_stream(stream, limit, seed);
  auto whole = decode_stream(stream, limit, 0);
  FUZZ_CHECK(cut.packets.size() == whole.packets.size());
  FUZZ_CHECK(cut.error == whole.error);

  for (std::size_t i = 0; i < cut.packets.size(); ++i) {
    std::string bytes = encode(cut.packets[i]);
    FUZZ_CHECK(bytes == encode(whole.packets[i]));
    if (auto* pub = std::get_if<mqtt::Publish>(&cut.packets[i]); pub && pub->dropped_size > 0) {
      // Its payload was dropped: the head is what it kept.
      FUZZ_CHECK(pub->dropped_size == std::get<mqtt::Publish>(whole.packets[i]).dropped_size);
      FUZZ_CHECK(bytes[0] == cut.wires[i][0]);
      continue;
    }
    std::string_view wire = cut.wires[i];
    FUZZ_CHECK(bytes[0] == wire[0]);
    FUZZ_CHECK(bytes.substr(header_size(bytes)) == wire.substr(header_size(wire)));
    auto again = mqtt::decode_one(bytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(encode(*again) == bytes);
    FUZZ_CHECK(mqtt::packet_type(*again) == mqtt::packet_type(cut.packets[i]));
    (void)mqtt::describe(*again);
  }
  return 0;
}
