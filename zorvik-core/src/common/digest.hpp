#pragma once
// SHA-256 of bytes, as lower-case hex text.

#include <string>
#include <string_view>

namespace zorvik {

std::string sha256_hex(std::string_view data);

}  // namespace zorvik
