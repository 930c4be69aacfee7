#pragma once
// ICU's common library (libicuuc), loaded with dlopen on first use rather
// than linked: ICU is a shared C++ library while the programs carry their own
// C++ runtime, and its archive form is not position-independent and needs
// the whole data archive. Only ICU's C entry points are called through it.

#include <string>

#include "common/dynamic_library.hpp"

// ICU's C entry points carry a version suffix (u_strToLower is
// u_strToLower_72): the name to look up for `fn` as the ICU headers rename it.
// icu.cpp checks that the headers are of the release the build loads.
#define ZORVIK_ICU_SYMBOL_TEXT_(x) #x
#define ZORVIK_ICU_SYMBOL(fn) ZORVIK_ICU_SYMBOL_TEXT_(fn)

namespace zorvik {

struct IcuLibrary {
  void* handle = nullptr;  // null when the library could not be loaded
  std::string file;        // the library's file name, for messages
  std::string error;       // the loader's text when `handle` is null
};

// Opens libicuuc, by the name of the release the build was configured
// against, once for the life of the process (thread-safe); later calls
// answer the same result.
const IcuLibrary& icu_common_library();

// Looks up the entry point `symbol` (ZORVIK_ICU_SYMBOL(fn)) into `into`;
// false when the library is missing or does not have it.
template <class F>
bool icu_resolve(const char* symbol, F& into) {
  const IcuLibrary& lib = icu_common_library();
  return lib.handle && dl_resolve(lib.handle, symbol, into);
}

}  // namespace zorvik
