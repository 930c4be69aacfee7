#pragma once
// libcurl, loaded on the first HTTP request rather than linked: a program, or
// a run, that makes no HTTP request never maps libcurl and the libraries it
// brings (TLS, Kerberos, LDAP, SSH...). The functions HTTP code calls are
// reached through a table resolved from the loaded library.

#include <curl/curl.h>

#include "common/error.hpp"

namespace zorvik_core::http {

struct Libcurl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_free) free;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
};

// Loads and initialises libcurl once per process; later calls return the same
// table (or the same error). Safe to call from any thread.
zorvik::Result<const Libcurl*> libcurl();

// Loads `file` and resolves the table without initialising the library or
// keeping the result; libcurl() is this for the libcurl the build was
// configured against, plus initialisation. Fails when the file cannot be
// loaded or lacks a function.
zorvik::Result<Libcurl> load_libcurl(const char* file);

}  // namespace zorvik_core::http
