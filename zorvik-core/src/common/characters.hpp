#pragma once
// Unicode character classes of UTF-8 text: counting and classing its characters
// the way a reader sees them, through ICU (common/icu.hpp) when it loads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

// The user-perceived characters (extended grapheme clusters) of `text`, up
// to `limit` + 1. Without ICU the code points are counted instead, which
// never counts fewer, so a text is never let through that ICU would find
// too long.
std::size_t user_perceived_characters(std::string_view text, std::size_t limit);

// The first `limit` user-perceived characters of `text` (valid UTF-8);
// without ICU the first `limit` code points.
std::string first_user_perceived_characters(const std::string& text, std::size_t limit);

// Unicode's general categories Cc and Cf; without ICU the controls and the
// common format characters.
bool control_or_format(std::uint32_t cp);

// Unicode's letters, marks and numbers; false for every character without ICU.
bool unicode_alphanumeric(std::uint32_t cp);

}  // namespace zorvik
