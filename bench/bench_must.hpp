#pragma once
// The value of a benchmark's set-up step, or its error on standard error and
// an abort: a benchmark whose set-up failed measures nothing.

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace zorvik::bench {

template <class R>
auto must(R&& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().render().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

}  // namespace zorvik::bench
