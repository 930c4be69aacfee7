#include "transport/curl_url.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace zorvik_core::transport::curl {

using zorvik::fail;

zorvik::Result<UrlParts> parse_url(std::string_view url, bool any_scheme) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return fail("initialise libcurl");
  std::string text(url);
  // libcurl reads a C string: whatever follows a NUL would be dropped unseen.
  if (text.find('\0') != std::string::npos) return fail("the URL holds a NUL byte");
  unsigned flags = any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0;
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  auto get = [&](CURLUPart part, std::string& into) -> CURLUcode {
    char* value = nullptr;
    auto rc = curl_url_get(h.get(), part, &value, 0);
    if (rc == CURLUE_OK) into = value;
    curl_free(value);
    return rc;
  };
  UrlParts out;
  if (auto rc = get(CURLUPART_SCHEME, out.scheme); rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  (void)get(CURLUPART_HOST, out.host);
  std::string port;
  if (get(CURLUPART_PORT, port) == CURLUE_OK) {
    unsigned long value = std::strtoul(port.c_str(), nullptr, 10);
    if (value > 65'535) return fail("port out of range");
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace zorvik_core::transport::curl
