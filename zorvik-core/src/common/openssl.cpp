#include "common/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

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

std::string error_string(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string take_error(Queued which, Form form, std::string_view fallback) {
  unsigned long code = which == Queued::oldest ? ERR_get_error() : ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  if (form == Form::full) return error_string(code);
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : std::string(fallback);
}

BioPtr memory_bio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::optional<std::vector<PemBlock>> pem_blocks(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = memory_bio(pem);
  if (!bio) return std::nullopt;
  std::vector<PemBlock> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      auto err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the end of the text
        return out;
      }
      return std::nullopt;
    }
    OsslMem owned_name(name), owned_header(header), owned_data(data);
    out.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
  }
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace zorvik::ossl
