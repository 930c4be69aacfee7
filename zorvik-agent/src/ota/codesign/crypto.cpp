#include "ota/codesign/crypto.hpp"

#include <openssl/evp.h>

#include <cctype>

namespace zorvik_agent::ota::codesign {

using zorvik::fail;

std::string crypto::b64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

zorvik::Result<std::string> crypto::b64(std::string_view text) {
  auto bad = [] { return fail("value is not padded standard base64"); };
  if (text.size() % 4 != 0) return bad();
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return bad();
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return bad();
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  if (b64_encode(out) != text) return fail("value is not canonical padded standard base64");
  return out;
}

}  // namespace zorvik_agent::ota::codesign
