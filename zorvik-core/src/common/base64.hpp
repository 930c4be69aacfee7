#pragma once
// Base64 in its two wire forms: the standard alphabet ('+', '/') padded with
// '=' to whole groups of four, and the URL-safe alphabet ('-', '_') without
// padding. Decoding is strict in both: only the one canonical text of some
// bytes is accepted (no white space, no characters of the other alphabet, no
// padding other than the form's own, no impossible length, no bits set beyond
// the last byte). None for any fault.

#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zorvik
