#include "lumbra_files/literal.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lumbra_files {

namespace {

#if defined(__x86_64__)
// AVX2 doubles the bytes looked at per step where the processor has it.
bool have_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// A mask of the 32 places from `at` whose first and last bytes match.
__attribute__((target("avx2"))) inline __m256i places_avx2(const char* at, std::size_t m, __m256i first, __m256i last,
                                                           __m256i fold_first, __m256i fold_last) {
  const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), fold_first);
  const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + m - 1)), fold_last);
  return _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
}

// The places from `i` on, 64 at a time, whose first and last bytes match
// (after `fold`); the first that matches in full, or npos with `i` moved to
// where fewer than 64 places are left.
template <class Equal>
__attribute__((target("avx2"))) std::size_t find_avx2(const char* h, std::size_t n, std::size_t m, std::size_t& i,
                                                      char first_byte, char last_byte, char fold_first_byte,
                                                      char fold_last_byte, Equal equal) {
  const __m256i first = _mm256_set1_epi8(first_byte);
  const __m256i last = _mm256_set1_epi8(last_byte);
  const __m256i fold_first = _mm256_set1_epi8(fold_first_byte);
  const __m256i fold_last = _mm256_set1_epi8(fold_last_byte);
  for (; n - i >= m - 1 + 64; i += 64) {
    const __m256i low = places_avx2(h + i, m, first, last, fold_first, fold_last);
    const __m256i high = places_avx2(h + i + 32, m, first, last, fold_first, fold_last);
    if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) continue;
    auto mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(low))) |
                static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(high))) << 32;
    while (mask != 0) {
      const auto j = static_cast<std::size_t>(__builtin_ctzll(mask));
      if (equal(h + i + j)) return i + j;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}

__attribute__((target("avx2"))) std::size_t non_ascii_avx2(const char* t, std::size_t n, std::size_t& i) {
  for (; n - i >= 64; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) continue;
    if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(a)); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
    return i + 32 + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(_mm256_movemask_epi8(b))));
  }
  return std::string_view::npos;
}
#endif

}  // namespace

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
#if defined(__x86_64__)
  if (have_avx2()) {
    const std::size_t at = find_avx2(h, n, m, i, needle_[0], needle_[m - 1], fold_[0], fold_[m - 1],
                                     [this](const char* p) { return equal_at(p); });
    if (at != std::string_view::npos) return at;
  }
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
  if (from >= n) return std::string_view::npos;
  const char* t = text.data();
  std::size_t i = from;
#if defined(__x86_64__)
  if (have_avx2()) {
    if (const std::size_t at = non_ascii_avx2(t, n, i); at != std::string_view::npos) return at;
  }
  for (; n - i >= 16; i += 16) {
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
