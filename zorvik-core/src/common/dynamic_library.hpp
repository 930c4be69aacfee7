#pragma once
// Helpers for libraries loaded with dlopen on first use (libcurl, the QUIC
// stack), so that programs that never need them do not load them at start.

#include <dlfcn.h>

#include <string>

namespace zorvik {

// The loader's text for the last dlopen/dlsym failure.
inline std::string dl_error() {
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown error");
}

// Looks `name` up in `handle` into the function pointer `into`; false when missing.
template <class F>
bool dl_resolve(void* handle, const char* name, F& into) {
  void* symbol = dlsym(handle, name);
  if (!symbol) return false;
  into = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace zorvik
