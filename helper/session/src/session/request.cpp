#include "session/request.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/json.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

std::string HandleSource::read(std::size_t max) {
  constexpr std::size_t kChunk = 4096;
  std::string bytes;
  char buf[kChunk];
  while (bytes.size() <= max) {
    const std::size_t room = max - bytes.size();  // one byte more shows an oversized request
    const std::size_t want = room >= kChunk ? kChunk : room + 1;
    ssize_t n = ::read(fd_, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read the request");
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > max)
    throw LumbraFailure("STDIN_REJECTED", "The request was larger than the allowed limit. Nothing was changed.");
  return bytes;
}

nlohmann::json parseBoundedObject(const std::string& data, const std::set<std::string>& keys) {
  auto rejected = [] { return LumbraFailure("STDIN_REJECTED", "The request was rejected. Nothing was changed."); };
  if (data.empty() || data.size() > kMaxRequestBytes) throw rejected();
  // The strict reader refuses repeated member names, nesting beyond its
  // bound and anything after the value; white space around it is allowed.
  auto parsed = zorvik::parse_json_strict(data);
  if (!parsed || !parsed->is_object()) throw rejected();
  if (parsed->size() != keys.size()) throw rejected();
  for (const auto& [name, value] : parsed->items())
    if (!keys.contains(name)) throw rejected();
  return std::move(*parsed);
}

}  // namespace zorvik::lumbra
