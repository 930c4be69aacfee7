#pragma once
// How one helper run ended, as the bridge reports it and the pairing reads it.

#include <cstdint>

namespace zorvik::desktop {

struct RunOutcome {
  enum class Kind : std::uint8_t { exited, not_started, failed, abandoned };
  Kind kind = Kind::failed;
  int code = 0;  // the exit status, for `exited`

  static RunOutcome exited(int code) { return {Kind::exited, code}; }
  static RunOutcome not_started() { return {Kind::not_started, 0}; }
  static RunOutcome failed() { return {Kind::failed, 0}; }
  static RunOutcome abandoned() { return {Kind::abandoned, 0}; }
  bool operator==(const RunOutcome&) const = default;
};

}  // namespace zorvik::desktop
