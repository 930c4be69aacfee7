#pragma once
// The cloud addresses built from the two base URLs, and the shape of the
// status token: together they decide where a credential may be sent.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::lumbra {

struct EnrollmentEndpoint {
  // The cloud base URL followed by "/oauth/device_authorization".
  static const std::string& deviceAuth();
  // The cloud base URL followed by "/oauth/token".
  static const std::string& token();
  // The cloud base URL followed by "/api/enrollment".
  static const std::string& enrollment();
  // The activation pages a sign-in may send the user to: the cloud base
  // URL's "/activate", then the earlier base's.
  static const std::array<std::string, 2>& activations();
};

struct DeviceStatus {
  // The cloud base URL followed by "/api/device-status".
  static const std::string& url();
  // The same under the earlier cloud base URL.
  static const std::string& earlier();
  // True for `url` or `earlier`, bare or with one of the queries
  // "assistants=1", "assistants=1&account=1" and "computer=1"; false for any
  // other query and for text that is not a URL.
  static bool known(std::string_view address);
  // Whether a status token's expiry (Unix seconds) is plausible: after `now`
  // (taken in whole seconds) and at most 365 days and 300 s ahead of it.
  static bool boundedExpiry(std::int64_t expiresAt, std::chrono::system_clock::time_point now);
};

// The four characters every status token starts with.
inline constexpr std::string_view kStatusTokenPrefix = "zlst";

// 47 characters: the prefix, then 43 of A-Z, a-z, 0-9, "-" and "_".
bool isStatusToken(std::string_view token);

}  // namespace zorvik::lumbra
