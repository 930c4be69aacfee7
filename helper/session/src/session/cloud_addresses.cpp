#include "session/cloud_addresses.hpp"

#include <algorithm>

#include "http/url.hpp"
#include "session/build_settings.hpp"
#include "support/unix_time.hpp"

namespace zorvik::lumbra {

const std::string& EnrollmentEndpoint::deviceAuth() {
  static const std::string address = std::string(build::cloudBaseURL()) + "/oauth/device_authorization";
  return address;
}

const std::string& EnrollmentEndpoint::token() {
  static const std::string address = std::string(build::cloudBaseURL()) + "/oauth/token";
  return address;
}

const std::string& EnrollmentEndpoint::enrollment() {
  static const std::string address = std::string(build::cloudBaseURL()) + "/api/enrollment";
  return address;
}

const std::array<std::string, 2>& EnrollmentEndpoint::activations() {
  static const std::array<std::string, 2> pages{std::string(build::cloudBaseURL()) + "/activate",
                                                std::string(build::earlierCloudBaseURL()) + "/activate"};
  return pages;
}

const std::string& DeviceStatus::url() {
  static const std::string address = std::string(build::cloudBaseURL()) + "/api/device-status";
  return address;
}

const std::string& DeviceStatus::earlier() {
  static const std::string address = std::string(build::earlierCloudBaseURL()) + "/api/device-status";
  return address;
}

bool DeviceStatus::known(std::string_view address) {
  if (!zorvik_core::http::parse_url(address)) return false;
  std::string_view rest = address;
  if (const auto mark = address.find('?'); mark != std::string_view::npos) {
    static constexpr std::array<std::string_view, 3> kQueries{"assistants=1", "assistants=1&account=1", "computer=1"};
    const auto query = address.substr(mark + 1);
    if (std::find(kQueries.begin(), kQueries.end(), query) == kQueries.end()) return false;
    rest = address.substr(0, mark);
  }
  return rest == url() || rest == earlier();
}

bool DeviceStatus::boundedExpiry(std::int64_t expiresAt, std::chrono::system_clock::time_point now) {
  constexpr std::int64_t kLongest = 365 * 86400 + 300;
  const std::int64_t seconds = unixSeconds(now);
  if (seconds >= expiresAt) return false;
  return expiresAt - seconds <= kLongest;
}

bool isStatusToken(std::string_view token) {
  if (token.size() != kStatusTokenPrefix.size() + 43 || !token.starts_with(kStatusTokenPrefix)) return false;
  return std::all_of(token.begin() + kStatusTokenPrefix.size(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace zorvik::lumbra
