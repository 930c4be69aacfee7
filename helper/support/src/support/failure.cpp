#include "support/failure.hpp"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "common/icu.hpp"
#include "common/text.hpp"

namespace zorvik::lumbra {

namespace {

constexpr std::size_t kMaxMessageCharacters = 240;
constexpr const char* kReplacement = "The operation failed.";

struct IcuBreaks {
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&ubrk_open) open = nullptr;
  decltype(&ubrk_next) next = nullptr;
  decltype(&ubrk_close) close = nullptr;
};

const IcuBreaks* icuBreaks() {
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

// Code points of `text` (a malformed byte counts as one): never fewer than
// its user-perceived characters.
std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t p = 0; p < text.size(); ++n) {
    std::uint32_t cp = 0;
    std::size_t len = utf8_seq(text, p, cp);
    p += len ? len : 1;
  }
  return n;
}

// The user-perceived characters (extended grapheme clusters) of `text`, up
// to `limit` + 1. Without ICU the code points are counted instead, which
// never counts fewer, so a message is never kept that ICU would replace.
std::size_t userPerceivedCharacters(std::string_view text, std::size_t limit) {
  std::size_t points = codePoints(text);
  if (points <= limit) return points;  // graphemes never outnumber code points
  const IcuBreaks* icu = icuBreaks();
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

}  // namespace

LumbraFailure::LumbraFailure(std::string code_, std::string message_, bool retryable_, bool unknownOutcome_)
    : code(std::move(code_)), message(scrub(message_)), retryable(retryable_), unknownOutcome(unknownOutcome_) {}

nlohmann::json LumbraFailure::event() const {
  return {{"event", "error"}, {"code", code}, {"message", message}, {"retryable", retryable}};
}

std::string LumbraFailure::scrub(const std::string& message) {
  if (userPerceivedCharacters(message, kMaxMessageCharacters) > kMaxMessageCharacters) return kReplacement;
  static constexpr std::array<std::string_view, 8> kMarkers{"-----",        "BEGIN ",      "PRIVATE",    "Bearer",
                                                            "access_token", "device_code", "privateKey", "BEGIN"};
  for (auto marker : kMarkers)
    if (message.find(marker) != std::string::npos) return kReplacement;
  return message;
}

}  // namespace zorvik::lumbra
