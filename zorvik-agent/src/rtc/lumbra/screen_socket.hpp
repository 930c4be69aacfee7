#pragma once
// The agent's side of the screen host's RTC socket (nodes/lumbra-rtc/r.sock
// below the install root): one checked connection per request, one JSON
// request line, one reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "rtc/lumbra/permit.hpp"

namespace zorvik_agent::rtc::lumbra {

inline constexpr std::uint32_t kFrameMaxSide = 1920;
inline constexpr std::size_t kInputMaxBytes = 4096;

// BGRA pixels, rows packed top to bottom.
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;
};

// Width and height even and in 1..1920, byte count exactly width x height x 4.
bool frame_header_valid(std::uint32_t width, std::uint32_t height, std::uint64_t byte_count);

// A connection to the screen host after the folder, socket and peer checks,
// with 2 s limits on each read and write.
zorvik::Result<zorvik::UniqueFd> socket();

// One frame of the permit's session; none while the screen host has none.
zorvik::Result<std::optional<Frame>> frame(const Permit& permit);

// Checks one remote input message against the permit of `room_id` and hands
// it to the screen host, which must answer with `ok` true.
zorvik::Status input(std::string_view packet, std::string_view sender, std::string_view room_id);

// Asks the screen host to end the permit's session; sends nothing when the
// socket is missing or unsafe, reads no reply.
void disconnect(const Permit& permit);

// The request lines as sent, line feed included.
std::string frame_request(const Permit& permit);
std::string disconnect_request(const Permit& permit);

}  // namespace zorvik_agent::rtc::lumbra
