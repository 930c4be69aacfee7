#include "http/libcurl.hpp"

#include <dlfcn.h>

#include <string>

#include "common/dynamic_library.hpp"

namespace zorvik_core::http {

using zorvik::Error;
using zorvik::fail;
using zorvik::Result;

namespace {

// The name of the libcurl the build was configured against.
constexpr const char* kLibcurlFile = ZORVIK_LIBCURL_SONAME;

}  // namespace

Result<Libcurl> load_libcurl(const char* file) {
  std::string context = std::string("load ") + file + ", which HTTP requests need";
  // Kept for the life of the process: handles and callbacks point into it.
  void* h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!h) return fail(Error(zorvik::dl_error()).context(std::move(context)));
  Libcurl t{};
  const char* missing = nullptr;
#define ZV_RESOLVE(field, symbol) \
  if (!missing && !zorvik::dl_resolve(h, #symbol, t.field)) missing = #symbol
  ZV_RESOLVE(global_init, curl_global_init);
  ZV_RESOLVE(free, curl_free);
  ZV_RESOLVE(slist_append, curl_slist_append);
  ZV_RESOLVE(slist_free_all, curl_slist_free_all);
  ZV_RESOLVE(easy_init, curl_easy_init);
  ZV_RESOLVE(easy_cleanup, curl_easy_cleanup);
  ZV_RESOLVE(easy_reset, curl_easy_reset);
  ZV_RESOLVE(easy_setopt, curl_easy_setopt);
  ZV_RESOLVE(easy_getinfo, curl_easy_getinfo);
  ZV_RESOLVE(easy_perform, curl_easy_perform);
  ZV_RESOLVE(easy_pause, curl_easy_pause);
  ZV_RESOLVE(easy_strerror, curl_easy_strerror);
  ZV_RESOLVE(multi_init, curl_multi_init);
  ZV_RESOLVE(multi_cleanup, curl_multi_cleanup);
  ZV_RESOLVE(multi_add_handle, curl_multi_add_handle);
  ZV_RESOLVE(multi_remove_handle, curl_multi_remove_handle);
  ZV_RESOLVE(multi_perform, curl_multi_perform);
  ZV_RESOLVE(multi_poll, curl_multi_poll);
  ZV_RESOLVE(multi_info_read, curl_multi_info_read);
  ZV_RESOLVE(url, curl_url);
  ZV_RESOLVE(url_cleanup, curl_url_cleanup);
  ZV_RESOLVE(url_set, curl_url_set);
  ZV_RESOLVE(url_get, curl_url_get);
  ZV_RESOLVE(url_strerror, curl_url_strerror);
#undef ZV_RESOLVE
  if (missing) {
    dlclose(h);
    return fail(Error(std::string(file) + " has no function " + missing).context(std::move(context)));
  }
  return t;
}

Result<const Libcurl*> libcurl() {
  static const Result<Libcurl> loaded = []() -> Result<Libcurl> {
    auto t = load_libcurl(kLibcurlFile);
    if (!t) return t;
    if (t->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("libcurl initialisation failed");
    return t;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace zorvik_core::http
