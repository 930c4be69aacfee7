#include "session/device_sign_in.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "http/url.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "session/cloud_addresses.hpp"
#include "session/expect.hpp"
#include "session/machine_fingerprint.hpp"
#include "support/failure.hpp"
#include "support/unix_time.hpp"

namespace zorvik::lumbra {

std::atomic<int> pairingStopFlag{0};

extern "C" void catchPairingStop(int) {
  pairingStopFlag.store(1, std::memory_order_relaxed);
}

namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kClientId = "zorvik-lumbra-installer";
constexpr double kRequestTimeout = 20.0;
constexpr std::int64_t kLongestWait = 600;
constexpr int kMostTokenRequests = 700;

constexpr const char* kNotStarted = "Device authorization did not start. Nothing was enrolled.";
constexpr const char* kIncomplete = "Approval did not complete. Nothing was enrolled.";

LumbraFailure redirected() {
  return LumbraFailure("REDIRECT_REJECTED", "The enrollment service redirected. The response was refused.", false,
                       true);
}
LumbraFailure notStarted(bool retryable = true) {
  return LumbraFailure("OAUTH_FAILED", kNotStarted, retryable);
}
LumbraFailure addressRejected() {
  return LumbraFailure("OAUTH_FAILED", "The activation address was rejected. Nothing was enrolled.", true);
}
LumbraFailure incomplete() {
  return LumbraFailure("OAUTH_FAILED", kIncomplete, true);
}
LumbraFailure pastDeadline() {
  return LumbraFailure("ENROLLMENT_EXPIRED", "Approval was not received before the deadline. Nothing was enrolled.",
                       true);
}
LumbraFailure cancelled() {
  return LumbraFailure("ENROLLMENT_CANCELLED", "Setup was asked to start over. Nothing was enrolled.", true);
}

bool isRedirect(int status) {
  return status >= 300 && status < 400;
}

bool isActivation(const std::string& address) {
  const auto& pages = EnrollmentEndpoint::activations();
  return std::find(pages.begin(), pages.end(), address) != pages.end();
}

// "^[A-Z0-9]{4}-[A-Z0-9]{4}$"
bool isUserCode(const std::string& code) {
  if (code.size() != 9) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    const bool ok = i == 4 ? c == '-' : (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The body as a JSON object, or nothing.
std::optional<nlohmann::json> bodyObject(const std::string& body) {
  try {
    auto value = readJson(body);
    if (value.is_object()) return value;
  } catch (const JsonTextError&) {
  }
  return std::nullopt;
}

std::map<std::string, std::string> deviceAuthForm(const LumbraEnvironment& env, const std::string& deviceName) {
  std::map<std::string, std::string> form{
      {"client_id", kClientId}, {"scope", "device:enroll"},  {"resource", EnrollmentEndpoint::enrollment()},
      {"platform", "macos"},    {"device_name", deviceName},
  };
  if (auto uuid = env.machineID ? env.machineID() : std::nullopt)
    if (auto fingerprint = MachineFingerprint::of(*uuid)) form.emplace("fingerprint", std::move(*fingerprint));
  return form;
}

}  // namespace

DeviceAuthorization parseDeviceAuthorization(const HTTPResponse& response) {
  if (response.status != 200) throw notStarted();
  const auto body = bodyObject(response.body);
  if (!body) throw notStarted();
  static const std::set<std::string> kKeys{"device_code", "user_code", "verification_uri", "verification_uri_complete",
                                           "expires_in",  "interval"};
  if (body->size() != kKeys.size()) throw notStarted();
  for (const auto& [key, value] : body->items())
    if (!kKeys.contains(key)) throw notStarted();

  DeviceAuthorization out;
  const auto& deviceCode = body->at("device_code");
  if (!deviceCode.is_string() || deviceCode.get_ref<const std::string&>().empty()) throw notStarted();
  out.deviceCode = deviceCode.get<std::string>();
  const auto& userCode = body->at("user_code");
  if (!userCode.is_string() || !isUserCode(userCode.get_ref<const std::string&>())) throw notStarted();
  out.userCode = userCode.get<std::string>();
  const auto& activate = body->at("verification_uri");
  if (!activate.is_string() || !isActivation(activate.get_ref<const std::string&>())) throw notStarted();
  out.activate = activate.get<std::string>();

  const auto& complete = body->at("verification_uri_complete");
  validateCompleteURI(complete.is_string() ? std::optional(complete.get<std::string>()) : std::nullopt, out.userCode,
                      out.activate);

  out.expiresIn = expectInt(body->at("expires_in"), "OAUTH_FAILED", kNotStarted);
  const auto interval = expectInt(body->at("interval"), "OAUTH_FAILED", kNotStarted);
  if (interval > 60) throw notStarted();
  out.interval = static_cast<double>(interval);
  return out;
}

void validateCompleteURI(const std::optional<std::string>& complete, const std::string& userCode,
                         const std::string& activate) {
  if (!complete || !isActivation(activate)) throw addressRejected();
  const auto parts = zorvik_core::http::parse_url(*complete);
  if (!parts || parts->scheme != "https" || parts->port) throw addressRejected();
  // The activation pages are https, without user, port or query, with the
  // path "/activate": what follows their "?" is the whole rest.
  const std::string prefix = activate + "?";
  if (!complete->starts_with(prefix)) throw addressRejected();
  const std::string_view query = std::string_view(*complete).substr(prefix.size());
  if (query.find('#') != std::string_view::npos || query.find('&') != std::string_view::npos ||
      query != "user_code=" + userCode)
    throw addressRejected();
}

std::optional<std::string> tokenPending(const HTTPResponse& response) {
  const auto body = bodyObject(response.body);
  if (!body) return std::nullopt;
  const auto* error = member(*body, "error");
  if (!error || !error->is_string()) return std::nullopt;
  const auto& text = error->get_ref<const std::string&>();
  if (text == "authorization_pending" || text == "slow_down" || text == "access_denied" || text == "expired_token")
    return text;
  throw incomplete();
}

std::string parseAccessToken(const HTTPResponse& response) {
  if (response.status != 200) throw incomplete();
  const auto body = bodyObject(response.body);
  if (!body) throw incomplete();
  auto isText = [&](std::string_view name, std::string_view expected) {
    const auto* v = member(*body, name);
    return v && v->is_string() && v->get_ref<const std::string&>() == expected;
  };
  if (!isText("token_type", "Bearer") || !isText("scope", "device:enroll")) throw incomplete();
  // Exactly 300 s; a fraction of a second more is not 300.
  const auto* expiresIn = member(*body, "expires_in");
  if (!expiresIn || !expiresIn->is_number() || expiresIn->get<double>() != 300.0) throw incomplete();
  if (!isBool(member(*body, "privilege_requested"))) throw incomplete();
  const auto* token = member(*body, "access_token");
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty()) throw incomplete();
  return token->get<std::string>();
}

std::string pollToken(const LumbraEnvironment& env, const std::string& deviceCode, double interval,
                      Clock::time_point deadline) {
  const std::map<std::string, std::string> form{
      {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
      {"client_id", kClientId},
      {"device_code", deviceCode},
      {"resource", EnrollmentEndpoint::enrollment()},
  };
  auto stopped = [] { return pairingStopFlag.load(std::memory_order_relaxed) != 0; };
  for (int sent = 0;;) {
    if (env.now() >= deadline || sent >= kMostTokenRequests) throw pastDeadline();
    if (stopped()) throw cancelled();
    env.sleep(interval);
    if (env.now() >= deadline) throw pastDeadline();
    if (stopped()) throw cancelled();

    ++sent;
    HTTPResponse response;
    try {
      response = env.http->post(EnrollmentEndpoint::token(), form, std::nullopt, kRequestTimeout);
    } catch (const LumbraFailure& failure) {
      if (failure.code == "NETWORK") continue;
      throw;
    }
    if (isRedirect(response.status)) throw redirected();
    const auto pending = tokenPending(response);
    if (!pending) return parseAccessToken(response);
    if (*pending == "slow_down") {
      interval += 5;
    } else if (*pending == "access_denied") {
      throw LumbraFailure("ENROLLMENT_DENIED", "Approval was denied. Nothing was enrolled.", false);
    } else if (*pending == "expired_token") {
      throw LumbraFailure("ENROLLMENT_EXPIRED", "The device code expired. Nothing was enrolled.", true);
    }
  }
}

std::string authorizeAndWait(const LumbraEnvironment& env, const std::string& deviceName, LineOutput& output) {
  // A transport failure goes up as it is: a device code is never asked for twice.
  const auto response =
      env.http->post(EnrollmentEndpoint::deviceAuth(), deviceAuthForm(env, deviceName), std::nullopt, kRequestTimeout);
  if (isRedirect(response.status)) throw redirected();
  const auto authorization = parseDeviceAuthorization(response);

  const auto wait = std::chrono::seconds(std::min(authorization.expiresIn, kLongestWait));
  writeLineBestEffort(output,
                      Event{
                          {"event", "device-code"},
                          {"userCode", authorization.userCode},
                          {"verificationUri", authorization.activate},
                          {"verificationUriComplete", authorization.activate + "?user_code=" + authorization.userCode},
                          {"expiresAt", unixSeconds(env.now()) + wait.count()},
                      });
  writeLineBestEffort(output, Event{{"event", "progress"}, {"stage", "waiting-approval"}});
  return pollToken(env, authorization.deviceCode, authorization.interval, env.now() + wait);
}

}  // namespace zorvik::lumbra
