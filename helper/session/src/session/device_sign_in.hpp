#pragma once
// The device sign-in: the OAuth device authorisation grant that gives the
// helper an access token proving that a signed-in user approved this
// machine. It asks for a device code, tells the desktop app the user code
// and the activation page ("device-code" event), and polls the token
// address until the user approves, denies or time runs out. Nothing is
// written to disk. Every failure is a thrown LumbraFailure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/line_output.hpp"
#include "session/environment.hpp"
#include "session/network.hpp"

namespace zorvik::lumbra {

// The checked answer of the device authorisation request.
struct DeviceAuthorization {
  std::string deviceCode;
  std::string userCode;
  // One of EnrollmentEndpoint::activations().
  std::string activate;
  // Seconds between token requests, 1 to 60.
  double interval = 0;
  std::int64_t expiresIn = 0;
};

// Asks for a device code (the machine fingerprint in the form when
// `env.machineID` gives a usable UUID), writes the "device-code" and
// "progress" events to `output` (a failed write is ignored) and polls until
// the token arrives, at most min(expires_in, 600) s. Returns the access
// token.
std::string authorizeAndWait(const LumbraEnvironment& env, const std::string& deviceName, LineOutput& output);

// Status 200 and a JSON object with exactly the six members of the answer,
// each checked; the first failure wins.
DeviceAuthorization parseDeviceAuthorization(const HTTPResponse& response);

// Accepts only `activate` (an activation page) followed by "?user_code="
// and exactly `userCode`: https, no user, no port, no fragment, no other
// query item. Throws "The activation address was rejected. ..." otherwise.
void validateCompleteURI(const std::optional<std::string>& complete, const std::string& userCode,
                         const std::string& activate);

// Sleeps `interval` before each token request (+5 s for every "slow_down"),
// at most 700 requests, until `deadline`; the stop flag is read before and
// after every sleep. A NETWORK failure counts as a request and polling goes
// on; any other failure ends it.
std::string pollToken(const LumbraEnvironment& env, const std::string& deviceCode, double interval,
                      std::chrono::system_clock::time_point deadline);

// The pending OAuth error of a token answer ("authorization_pending",
// "slow_down", "access_denied", "expired_token"), read from the body
// whatever the status; nothing when the body is no JSON object with a text
// "error". Any other error text throws.
std::optional<std::string> tokenPending(const HTTPResponse& response);

// The access token of a final answer: status 200, "token_type" "Bearer",
// "scope" "device:enroll", "expires_in" 300, a boolean
// "privilege_requested" and a non-empty "access_token".
std::string parseAccessToken(const HTTPResponse& response);

// Set to 1 by catchPairingStop; cleared by whoever arms it before a sign-in.
extern std::atomic<int> pairingStopFlag;
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is written from a signal handler");

// The termination signal's handler while a sign-in waits: it only sets the
// stop flag, which the polling loop reads.
extern "C" void catchPairingStop(int signal);

}  // namespace zorvik::lumbra
