#pragma once
// The value of a benchmark's set-up step, or its error on standard error and
// an abort: a benchmark whose set-up failed measures nothing. Likewise its
// temporary folder.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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

// A fresh folder `<name>-XXXXXX` in the temporary folder.
inline std::filesystem::path must_temp_dir(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

}  // namespace zorvik::bench
