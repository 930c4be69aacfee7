#include "common/icu.hpp"

#include <unicode/uvernum.h>

#include <fmt/format.h>

namespace zorvik {

const IcuLibrary& icu_common_library() {
  static const IcuLibrary lib = [] {
    IcuLibrary l;
    l.file = fmt::format("libicuuc.so.{}", U_ICU_VERSION_MAJOR_NUM);
    l.handle = dlopen(l.file.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept for the life of the process
    if (!l.handle) l.error = dl_error();
    return l;
  }();
  return lib;
}

}  // namespace zorvik
