#include "session/release.hpp"

#include <openssl/evp.h>

#include "common/base64.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

ReleaseVerifier releaseVerifier(std::string_view base64Key) {
  auto unusable = [] {
    return LumbraFailure("SIGNATURE_INVALID", "The pinned release key is unusable. Nothing was changed.");
  };
  auto raw = zorvik::base64_decode(base64Key);
  if (!raw || raw->size() != 32) throw unusable();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (!key) throw unusable();
  return ReleaseVerifier{std::string(kReleaseKeyId), std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

}  // namespace zorvik::lumbra
