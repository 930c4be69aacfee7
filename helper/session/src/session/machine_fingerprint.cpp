#include "session/machine_fingerprint.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <fstream>

#include "common/text.hpp"
#include "session/build_settings.hpp"

namespace zorvik::lumbra {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> machineIDAsUUID(std::string_view content) {
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (content.size() != 32 || !std::all_of(content.begin(), content.end(), isHexDigit)) return std::nullopt;
  std::string uuid;
  std::size_t at = 0;
  for (std::size_t group : {8, 4, 4, 4, 12}) {
    if (!uuid.empty()) uuid.push_back('-');
    uuid.append(content.substr(at, group));
    at += group;
  }
  return uuid;
}

std::string_view MachineFingerprint::key() {
  return build::fingerprintKey();
}

std::optional<std::string> MachineFingerprint::platformUUID() {
  // The file is often a link into /var/lib: it is followed. A few bytes more
  // than an id holds are enough to refuse a longer file.
  std::ifstream in("/etc/machine-id", std::ios::binary);
  if (!in) return std::nullopt;
  char buffer[40];
  in.read(buffer, sizeof buffer);
  return machineIDAsUUID(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
}

std::optional<std::string> MachineFingerprint::of(std::string_view uuid) {
  const std::string text = ascii_lower(trim(uuid));
  if (text.empty() || text.size() > 256) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == '0' || c == '-'; })) return std::nullopt;
  if (text == "uninitialized") return std::nullopt;
  const auto k = key();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(text.data()),
            text.size(), digest, &length) ||
      length != 32)
    return std::nullopt;
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace zorvik::lumbra
