#include "sqlite_replication/names.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>

#include "common/text.hpp"
#include "common/time.hpp"
#include "sqlite_replication_engine/sql_text.hpp"

namespace zorvik::sqlite_replication {

std::string quote_ident(std::string_view name) {
  return sqlite_replication_engine::quote_identifier(name);
}

std::string join_quoted_idents(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote_ident(names[i]);
  }
  return out;
}

std::string topic(std::string_view root, const std::vector<std::string>& segments) {
  std::string out(root);
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

std::string rfc3339_now() {
  SystemTime t = now();
  if (t.time_since_epoch().count() < 0) t = SystemTime{};
  return rfc3339_sortable(t);
}

std::string new_uuid_v7() {
  using namespace std::chrono;
  const auto ms_signed = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto ms = static_cast<std::uint64_t>(ms_signed < 0 ? 0 : ms_signed);
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));  // version 7
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));  // variant 10
  std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace zorvik::sqlite_replication
