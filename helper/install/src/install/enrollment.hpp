#pragma once
// The one enrolment request of an onboarding and what it delivers: the
// device key, certificate and broker CA, the broker address, client id and
// root topic, the binding id every consent file carries from then on, and
// optionally a device-status grant. The answer is checked whole before
// anything is kept; every failure after the request may have reached the
// service is marked `unknownOutcome`, so the caller never sends it again on
// its own. Saving writes the material into the install root with the read
// consent and every other consent switched off.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::lumbra {

struct LumbraEnvironment;
class InstallLayout;

// What an accepted enrolment answer carries, ready to be saved.
struct EnrollmentMaterial {
  std::string deviceName;
  std::string clientID;
  std::string rootTopic;
  // The broker address in the agent's form, "ssl://host:port".
  std::string serverURL;
  std::string certificatePEM;
  std::string privateKeyPEM;
  std::string caPEM;
  // The service turned on shell access or privilege, which this Mac refuses.
  bool privilegeRefused = false;
  std::string bindingId;
  std::optional<std::string> statusToken;
  // Unix seconds.
  std::optional<std::int64_t> statusExpiresAt;
  std::optional<std::string> statusURL;
  // The node declaration sent with the request, not part of the answer.
  std::optional<std::string> bundledDeclared;
  bool operator==(const EnrollmentMaterial&) const = default;
};

// The device-status grant of an answer.
struct LumbraGrant {
  std::string token;
  // Unix seconds.
  std::int64_t expiresAt = 0;
  std::string url;
  bool operator==(const LumbraGrant&) const = default;
};

// POSTs "{}" to the enrolment address with the access token as bearer, the
// protocol and architecture headers and the bundled-node declaration when
// there is one (30 s, at most 65,536 bytes back, no redirect followed), and
// reads a 200 answer with `parseEnrollment`. Throws "ENROLLMENT_UNKNOWN"
// (unknownOutcome) when sending failed, on a redirect, on the service's
// outcome-unknown texts, on a status outside 400-499 and on 408 and 429;
// "ENROLLMENT_FAILED" (retryable) on the service's refusal texts;
// "ENROLLMENT_DENIED" on any other 4xx.
EnrollmentMaterial postedEnrollment(const LumbraEnvironment& env, const std::string& accessToken);

// The material of a 200 answer, every listed member checked; members not
// listed are ignored. Anything else throws "ENROLLMENT_UNKNOWN".
EnrollmentMaterial parseEnrollment(std::string_view body, std::chrono::system_clock::time_point now);

// Nothing for no value; otherwise an object of exactly `statusToken`,
// `statusURL` and `expiresAt`, with a device-status address, a status token
// and an expiry within the plausible window, or "ENROLLMENT_UNKNOWN".
std::optional<LumbraGrant> parseLumbraStatus(const nlohmann::json* value, std::chrono::system_clock::time_point now);

// Holds a PEM begin and end marker ("-----BEGIN ", "-----END "), no NUL,
// at most 65,536 bytes.
bool validPEM(std::string_view text);

// "mqtts://host[:port][/]" as "ssl://host:port" (port 8883 when none is
// written); any other scheme, a user, a path, a query, a fragment or a port
// outside 1-65,535 throws "ENROLLMENT_UNKNOWN".
std::string translateServer(std::string_view text);

// Writes, in order, stopping at the first failure: certs/device.key,
// device.crt and ca.pem; config/profile.yaml (checked after writing); the
// read policy over `roots`; the execution, app-inventory, write, download
// and browser consents all off, and the browser link forgotten; and
// config/lumbra-status.json when the material holds a status grant.
// `deviceName` is the onboard request's.
void saveEnrollment(const InstallLayout& layout, const EnrollmentMaterial& material, const std::string& deviceName,
                    const std::vector<std::string>& roots);

// config/lumbra-status.json, owner-only: {"bindingId", "expiresAt",
// "schema": 1, "statusToken"} compact with sorted keys, replacing any earlier
// file. A token or binding id of the wrong form throws "ENROLLMENT_UNKNOWN"
// and writes nothing.
void writeStatusToken(const InstallLayout& layout, const std::string& bindingId, const std::string& token,
                      std::int64_t expiresAt);

}  // namespace zorvik::lumbra
