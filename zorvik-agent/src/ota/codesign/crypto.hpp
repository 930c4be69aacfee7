#pragma once
// The primitives under every code-signing check: digests, the signed message,
// strict base64, key classification and signature verification.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_agent::ota::codesign::crypto {

// Strict decoding of padded standard base64: the text must be the canonical
// encoding of the bytes it decodes to.
zorvik::Result<std::string> b64(std::string_view text);
std::string b64_encode(std::string_view bytes);

}  // namespace zorvik_agent::ota::codesign::crypto
