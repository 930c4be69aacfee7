#include "common/uuid.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "common/random.hpp"

namespace zorvik {
namespace {

// The version in the high nibble of byte 6, the variant 10 in the top bits of byte 8.
std::string text_of(UuidBytes b, unsigned char version) {
  b[6] = static_cast<unsigned char>((version << 4) | (b[6] & 0x0f));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[b[i] >> 4]);
    text.push_back(kDigits[b[i] & 0x0f]);
  }
  return text;
}

Result<UuidBytes> random_bytes() {
  UuidBytes b{};
  if (!fill_random(b.data(), b.size())) return fail(Error::from_errno("read random bits for a UUID", errno));
  return b;
}

}  // namespace

std::string uuid_v4_text(UuidBytes random) {
  return text_of(random, 4);
}

std::string uuid_v7_text(SystemTime at, UuidBytes random) {
  const auto signed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const auto ms = static_cast<std::uint64_t>(signed_ms < 0 ? 0 : signed_ms);
  for (std::size_t i = 0; i < 6; ++i) random[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  return text_of(random, 7);
}

Result<std::string> uuid_v4() {
  return uuid_v4_text(ZV_TRY(random_bytes()));
}

Result<std::string> uuid_v7(SystemTime at) {
  return uuid_v7_text(at, ZV_TRY(random_bytes()));
}

Result<std::string> uuid_v7() {
  return uuid_v7(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace zorvik
