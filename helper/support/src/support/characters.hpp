#pragma once
// Counting and classing the characters of UTF-8 text the way a reader of it
// sees them, through ICU when it can be loaded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::lumbra {

// The user-perceived characters (extended grapheme clusters) of `text`, up
// to `limit` + 1. Without ICU the code points are counted instead, which
// never counts fewer, so a text is never let through that ICU would find
// too long.
std::size_t userPerceivedCharacters(std::string_view text, std::size_t limit);

// The first `limit` user-perceived characters of `text` (valid UTF-8);
// without ICU the first `limit` code points.
std::string firstUserPerceivedCharacters(const std::string& text, std::size_t limit);

// Unicode's general categories Cc and Cf; without ICU the controls and the
// common format characters.
bool controlOrFormat(std::uint32_t cp);

// Unicode's letters, marks and numbers; false for every character without ICU.
bool unicodeAlphanumeric(std::uint32_t cp);

}  // namespace zorvik::lumbra
