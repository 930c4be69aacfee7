#pragma once
// The origin rule of the download policy.

#include <string_view>

namespace zorvik::lumbra {

// Exactly "https://" and a host: at most 300 characters, a host of lower-case
// letters, digits, "." and "-" that starts and ends with a letter or digit
// (so at least two characters; a dotted IPv4 address passes), at most 253
// octets with no label over 63, and no user, port, path, query or fragment.
bool validDownloadOrigin(std::string_view origin);

}  // namespace zorvik::lumbra
