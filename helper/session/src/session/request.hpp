#pragma once
// The one request a command reads: at most a fixed number of bytes from
// standard input, one JSON object with exactly the members it expects.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <set>
#include <string>

namespace zorvik::lumbra {

// Where a request comes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // At most `max` bytes; may throw.
  virtual std::string read(std::size_t max) = 0;
};

// A file descriptor (the process's standard input in production), read until
// its end. At most `max` + 1 bytes are ever taken from it.
class HandleSource final : public ByteSource {
 public:
  explicit HandleSource(int fd) : fd_(fd) {}
  // The bytes up to the end of input; throws LumbraFailure "STDIN_REJECTED"
  // "The request was larger than the allowed limit. Nothing was changed."
  // when more than `max` arrive, and std::system_error when a read fails.
  std::string read(std::size_t max) override;

 private:
  int fd_;
};

// The largest request any command takes.
inline constexpr std::size_t kMaxRequestBytes = 65536;

// `data` as a JSON object whose member names are exactly `keys`; throws
// LumbraFailure "STDIN_REJECTED" "The request was rejected. Nothing was
// changed." for empty data, more than 65,536 bytes, anything but one JSON
// text (white space around it allowed), a top level that is not an object,
// and a missing or extra member. Member values are not checked here.
nlohmann::json parseBoundedObject(const std::string& data, const std::set<std::string>& keys);

}  // namespace zorvik::lumbra
