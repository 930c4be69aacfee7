#include "session/release.hpp"

#include <openssl/evp.h>

#include <vector>

#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding, strictly: whole quartets, padding only at
// the end, and no stray bits in the last character.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::vector<unsigned char> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

ReleaseVerifier releaseVerifier(std::string_view base64Key) {
  auto unusable = [] {
    return LumbraFailure("SIGNATURE_INVALID", "The pinned release key is unusable. Nothing was changed.");
  };
  auto raw = decodeBase64(base64Key);
  if (!raw || raw->size() != 32) throw unusable();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size());
  if (!key) throw unusable();
  return ReleaseVerifier{std::string(kReleaseKeyId), std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

}  // namespace zorvik::lumbra
