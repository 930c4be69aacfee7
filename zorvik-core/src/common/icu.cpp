#include "common/icu.hpp"

#include <unicode/uchar.h>

#include <string_view>

namespace zorvik {

// The headers rename every entry point to the suffixed name of their own
// release; the library loaded is the release the build was configured
// against (its SONAME and suffix come from configure).
static_assert(std::string_view(ZORVIK_ICU_SYMBOL(u_charType)) == "u_charType" ZORVIK_ICU_SYMBOL_SUFFIX,
              "the ICU headers are not of the ICU release the build loads");

const IcuLibrary& icu_common_library() {
  static const IcuLibrary lib = [] {
    IcuLibrary l;
    l.file = ZORVIK_ICUUC_SONAME;
    l.handle = dlopen(l.file.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept for the life of the process
    if (!l.handle) l.error = dl_error();
    return l;
  }();
  return lib;
}

}  // namespace zorvik
