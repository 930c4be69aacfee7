#include "common/characters.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/icu.hpp"
#include "common/text.hpp"

namespace zorvik {

namespace {

struct IcuBreaks {
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&ubrk_open) open = nullptr;
  decltype(&ubrk_next) next = nullptr;
  decltype(&ubrk_close) close = nullptr;
};

const IcuBreaks* icu_breaks() {
  static const std::optional<IcuBreaks> icu = []() -> std::optional<IcuBreaks> {
    IcuBreaks t;
    if (!icu_resolve(ZORVIK_ICU_SYMBOL(u_strFromUTF8WithSub), t.from_utf8) ||
        !icu_resolve(ZORVIK_ICU_SYMBOL(ubrk_open), t.open) || !icu_resolve(ZORVIK_ICU_SYMBOL(ubrk_next), t.next) ||
        !icu_resolve(ZORVIK_ICU_SYMBOL(ubrk_close), t.close))
      return std::nullopt;
    return t;
  }();
  return icu ? &*icu : nullptr;
}

// u_charType when ICU can be loaded.
decltype(&u_charType) icu_char_type() {
  static const decltype(&u_charType) char_type = [] {
    decltype(&u_charType) f = nullptr;
    return icu_resolve(ZORVIK_ICU_SYMBOL(u_charType), f) ? f : nullptr;
  }();
  return char_type;
}

// Code points of `text` (a malformed byte counts as one): never fewer than
// its user-perceived characters.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t p = 0; p < text.size(); ++n) {
    std::uint32_t cp = 0;
    std::size_t len = utf8_seq(text, p, cp);
    p += len ? len : 1;
  }
  return n;
}

}  // namespace

std::size_t user_perceived_characters(std::string_view text, std::size_t limit) {
  std::size_t points = code_points(text);
  if (points <= limit) return points;  // graphemes never outnumber code points
  const IcuBreaks* icu = icu_breaks();
  if (!icu) return points;
  std::vector<UChar> utf16(text.size() + 1);
  int32_t length = 0;
  UErrorCode err = U_ZERO_ERROR;
  icu->from_utf8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                 static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return points;
  err = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, decltype(icu->close)> it(icu->open(UBRK_CHARACTER, "", utf16.data(), length, &err),
                                                           icu->close);
  if (U_FAILURE(err) || !it) return points;
  std::size_t count = 0;
  while (icu->next(it.get()) != UBRK_DONE) {
    if (++count > limit) break;
  }
  return count;
}

std::string first_user_perceived_characters(const std::string& text, std::size_t limit) {
  std::vector<UChar> utf16;
  std::vector<std::size_t> byte_at;  // the UTF-8 offset of each UTF-16 unit
  std::size_t points = 0;
  std::size_t point_limit_end = text.size();
  for (std::size_t p = 0; p < text.size();) {
    std::uint32_t cp = 0;
    std::size_t len = utf8_seq(text, p, cp);
    if (len == 0) len = 1, cp = 0xfffd;
    if (points++ == limit) point_limit_end = p;
    if (cp >= 0x10000) {
      utf16.push_back(static_cast<UChar>(0xd800 + ((cp - 0x10000) >> 10)));
      byte_at.push_back(p);
      utf16.push_back(static_cast<UChar>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      utf16.push_back(static_cast<UChar>(cp));
    }
    byte_at.push_back(p);
    p += len;
  }
  if (points <= limit) return text;  // characters never outnumber code points
  const IcuBreaks* u = icu_breaks();
  if (!u) return text.substr(0, point_limit_end);
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, decltype(u->close)> it(
      u->open(UBRK_CHARACTER, "", utf16.data(), static_cast<int32_t>(utf16.size()), &err), u->close);
  if (U_FAILURE(err) || !it) return text.substr(0, point_limit_end);
  int32_t end = 0;
  for (std::size_t n = 0; n < limit; ++n) {
    const int32_t next = u->next(it.get());
    if (next == UBRK_DONE) return text;
    end = next;
  }
  return static_cast<std::size_t>(end) >= byte_at.size() ? text
                                                         : text.substr(0, byte_at[static_cast<std::size_t>(end)]);
}

bool control_or_format(std::uint32_t cp) {
  if (const auto char_type = icu_char_type()) {
    const auto type = char_type(static_cast<UChar32>(cp));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
  }
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff;
}

bool unicode_alphanumeric(std::uint32_t cp) {
  const auto char_type = icu_char_type();
  if (!char_type) return false;
  const auto category = char_type(static_cast<UChar32>(cp));
  return category >= U_UPPERCASE_LETTER && category <= U_OTHER_NUMBER;
}

}  // namespace zorvik
