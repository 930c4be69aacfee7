#include "http/url.hpp"

#include <cstdlib>
#include <memory>

#include "http/libcurl.hpp"

namespace zorvik_core::http {

using zorvik::fail;

zorvik::Result<UrlParts> parse_url(std::string_view url) {
  const Libcurl& lib = *ZV_TRY(libcurl());
  std::unique_ptr<CURLU, decltype(lib.url_cleanup)> h(lib.url(), lib.url_cleanup);
  if (!h) return fail("initialise libcurl");
  std::string text(url);
  // libcurl reads a C string: whatever follows a NUL would be dropped unseen.
  if (text.find('\0') != std::string::npos) return fail("the URL holds a NUL byte");
  if (auto rc = lib.url_set(h.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return fail(lib.url_strerror(rc));
  auto get = [&](CURLUPart part, std::string& into) -> CURLUcode {
    char* value = nullptr;
    auto rc = lib.url_get(h.get(), part, &value, 0);
    if (rc == CURLUE_OK) into = value;
    lib.free(value);
    return rc;
  };
  UrlParts out;
  if (auto rc = get(CURLUPART_SCHEME, out.scheme); rc != CURLUE_OK) return fail(lib.url_strerror(rc));
  (void)get(CURLUPART_HOST, out.host);
  std::string port;
  if (get(CURLUPART_PORT, port) == CURLUE_OK) {
    unsigned long value = std::strtoul(port.c_str(), nullptr, 10);
    if (value > 65'535) return fail("port out of range");
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

}  // namespace zorvik_core::http
