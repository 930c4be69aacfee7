#include "lumbra_files/literal.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumbra_files {

Literal::Literal(std::string_view needle, bool any_case) : needle_(needle), fold_(needle.size(), '\0') {
  if (!any_case) return;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    char& c = needle_[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') fold_[i] = 0x20;
  }
}

// Setting bit 0x20 maps an upper-case ASCII letter to its lower case and
// leaves the lower case as it is; no other byte becomes a lower-case letter.
bool Literal::equal_at(const char* at) const {
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if ((at[i] | fold_[i]) != needle_[i]) return false;
  }
  return true;
}

std::size_t Literal::find(std::string_view hay, std::size_t from) const {
  const std::size_t m = needle_.size();
  const std::size_t n = hay.size();
  if (from > n || n - from < m) return std::string_view::npos;
  if (m == 0) return from;
  const char* h = hay.data();
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen places at a time: those whose first and last bytes both match
  // are compared in full.
  const __m128i first = _mm_set1_epi8(needle_[0]);
  const __m128i last = _mm_set1_epi8(needle_[m - 1]);
  const __m128i fold_first = _mm_set1_epi8(fold_[0]);
  const __m128i fold_last = _mm_set1_epi8(fold_[m - 1]);
  for (; n - i >= m - 1 + 16; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), fold_first);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1)), fold_last);
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto j = static_cast<std::size_t>(__builtin_ctz(mask));
      if (equal_at(h + i + j)) return i + j;
      mask &= mask - 1;
    }
  }
#endif
  for (; n - i >= m; ++i) {
    if (equal_at(h + i)) return i;
  }
  return std::string_view::npos;
}

std::size_t next_non_ascii(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  const char* t = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i < n && n - i >= 16; i += 16) {
    const auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(t[i]) >= 0x80) return i;
  }
  return std::string_view::npos;
}

}  // namespace lumbra_files
