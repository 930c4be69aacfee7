// The libraries the programs load on first use, by the names configure read
// from their development packages: each is a versioned shared-object name
// (what the loader finds with only the run-time package installed), loads,
// and holds a function the code looks up in it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(RuntimeLibraries, LoadByTheNamesTheirPackagesGive) {
  struct Case {
    const char* soname;
    std::string symbol;
  } cases[] = {
      {ZORVIK_LIBCURL_SONAME, "curl_easy_init"},
      {ZORVIK_LIBARCHIVE_SONAME, "archive_write_new"},
      {ZORVIK_ICUUC_SONAME, std::string("u_strToLower") + ZORVIK_ICU_SYMBOL_SUFFIX},
      {ZORVIK_NGTCP2_SONAME, "ngtcp2_conn_client_new_versioned"},
      {ZORVIK_NGTCP2_CRYPTO_GNUTLS_SONAME, "ngtcp2_crypto_gnutls_configure_client_session"},
      {ZORVIK_GNUTLS_SONAME, "gnutls_init"},
      {ZORVIK_GSTREAMER_SONAME, "gst_parse_launch"},
      {ZORVIK_GSTAPP_SONAME, "gst_app_src_push_buffer"},
      {ZORVIK_GLIB_SONAME, "g_error_free"},
      {ZORVIK_X11_SONAME, "XOpenDisplay"},
  };
  const std::regex versioned(R"(lib[^/]+\.so\.[0-9]+)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    EXPECT_TRUE(std::regex_match(c.soname, versioned));
    void* handle = ::dlopen(c.soname, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(handle, c.symbol.c_str()), nullptr) << c.symbol;
    ::dlclose(handle);
  }
}

}  // namespace
