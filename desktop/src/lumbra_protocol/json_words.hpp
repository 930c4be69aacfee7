#pragma once
// Enumerations read from and written as JSON words.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json_record.hpp"

namespace zorvik::desktop {

// A word of `words`, compared exactly. A strict enumeration refuses any
// other string; a tolerant one reads it as its last word, `unknown`.
template <class E, std::size_t N, const std::array<std::string_view, N>& Words, bool Tolerant>
struct JsonWords {
  static Result<E> read(const JsonNode& n) {
    if (n.kind != JsonNode::Kind::String) return std::unexpected(json_type_error(n, "a string"));
    for (std::size_t i = 0; i < N; ++i) {
      if (Words[i] == n.text) return static_cast<E>(i);
    }
    if constexpr (Tolerant) {
      return static_cast<E>(N - 1);
    } else {
      return std::unexpected(Error("unknown variant `" + n.text + "`" + json_where(n.at)));
    }
  }
  static void write(JsonWriter& w, E v) { w.string(Words[static_cast<std::size_t>(v)]); }
};

}  // namespace zorvik::desktop
