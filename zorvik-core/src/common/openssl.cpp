#include "common/openssl.hpp"

#include <openssl/err.h>

namespace zorvik::ossl {

std::string last_error(std::string_view fallback) {
  std::string out;
  unsigned long code;
  const char* data = nullptr;
  int flags = 0;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    std::string item;
    bool has_text = (flags & ERR_TXT_STRING) && data && *data;
    // Our own key-handle errors carry their whole message as text.
    if (ERR_GET_LIB(code) == ERR_LIB_USER && has_text) {
      item = data;
    } else {
      const char* reason = ERR_reason_error_string(code);
      item = reason ? reason : "unknown OpenSSL error";
      if (has_text) item += std::string(" (") + data + ")";
    }
    if (!out.empty()) out += "; ";
    out += item;
  }
  return out.empty() ? std::string(fallback) : out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace zorvik::ossl
