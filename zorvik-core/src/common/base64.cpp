#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace zorvik {

namespace {

struct Form {
  std::string_view alphabet;
  bool padded;
  // Symbol values; -1 for every other byte ('=' included).
  std::array<std::int8_t, 256> value;
};

constexpr Form make_form(std::string_view alphabet, bool padded) {
  Form f{alphabet, padded, {}};
  f.value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    f.value[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return f;
}

constexpr Form kStandard = make_form("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Form kUrl = make_form("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

std::string encode(const Form& f, std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += f.alphabet[v >> 18];
    out += f.alphabet[(v >> 12) & 63];
    out += f.alphabet[(v >> 6) & 63];
    out += f.alphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0u);
    out += f.alphabet[v >> 18];
    out += f.alphabet[(v >> 12) & 63];
    if (rest == 2) out += f.alphabet[(v >> 6) & 63];
    if (f.padded) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> decode(const Form& f, std::string_view text) {
  if (f.padded) {
    // Whole groups, and then the '=' of the last group says how short it is.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    if (pad != 0 && text.size() % 4 != 4 - pad) return std::nullopt;
  }
  // A last group of one character cannot hold a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t v = 0;
  int bits = 0;
  for (const char c : text) {
    const int s = f.value[static_cast<unsigned char>(c)];
    if (s < 0) return std::nullopt;
    v = (v << 6 | static_cast<std::uint32_t>(s)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  // The bits of the last character that no byte takes must be zero.
  if ((v & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(kStandard, bytes);
}

std::optional<std::string> base64_decode(std::string_view text) {
  return decode(kStandard, text);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(kUrl, bytes);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(kUrl, text);
}

}  // namespace zorvik
