#include "values/names.hpp"

#include <random>

#include "common/time.hpp"
#include "common/uuid.hpp"

namespace zorvik::sqlite_replication {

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
  const SystemTime at = now();
  if (auto id = uuid_v7(at)) return std::move(*id);
  // Ids are never refused: without the kernel's random source, the standard library's.
  std::random_device rd;
  UuidBytes b{};
  for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  return uuid_v7_text(at, b);
}

}  // namespace zorvik::sqlite_replication
