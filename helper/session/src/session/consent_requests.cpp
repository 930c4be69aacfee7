#include "session/consent_requests.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include "common/text.hpp"
#include "session/request.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

using nlohmann::json;

[[noreturn]] void consentRejected(const char* message) {
  throw LumbraFailure("CONSENT_REJECTED", message);
}

bool stringArray(const json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
}

std::vector<std::string> strings(const json& value) {
  return value.get<std::vector<std::string>>();
}

}  // namespace

bool validBinding(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool validDeviceName(std::string_view text) {
  std::size_t scalars = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = zorvik::utf8_seq(text, at, cp);
    if (length == 0 || cp < 0x20 || cp == 0x7F) return false;
    at += length;
    if (++scalars > 80) return false;
  }
  return scalars >= 1;
}

OnboardRequest parseOnboard(const std::string& request) {
  const json body = parseBoundedObject(request, {"deviceName", "approvedRoots", "consent"});
  const json& name = body["deviceName"];
  if (!name.is_string() || !validDeviceName(name.get_ref<const std::string&>()))
    consentRejected("The device name was rejected. Nothing was changed.");
  const json& roots = body["approvedRoots"];
  if (!stringArray(roots)) throw LumbraFailure("UNSAFE_ROOT", "Approved folders were rejected. Nothing was changed.");
  const json& consent = body["consent"];
  static const std::set<std::string> kConsentKeys{"readFiles", "shell", "privileged", "startAtLogin",
                                                  "automaticUpdates"};
  bool complete = consent.is_object() && consent.size() == kConsentKeys.size();
  if (complete)
    for (const auto& [key, value] : consent.items()) complete = complete && kConsentKeys.contains(key);
  if (!complete) consentRejected("Consent was incomplete. Nothing was changed.");
  constexpr const char* kReadConsent =
      "Setup requires read consent. Shell access must be enabled separately in Settings; administrator access is "
      "unavailable. Nothing was changed.";
  const json& readFiles = consent["readFiles"];
  if (!readFiles.is_boolean() || (!readFiles.get<bool>() && !roots.empty())) consentRejected(kReadConsent);
  for (const char* off : {"shell", "privileged"})
    if (!consent[off].is_boolean() || consent[off].get<bool>()) consentRejected(kReadConsent);
  for (const char* choice : {"startAtLogin", "automaticUpdates"})
    if (!consent[choice].is_boolean()) consentRejected(kReadConsent);
  OnboardRequest out;
  out.deviceName = name.get<std::string>();
  out.approvedRoots = strings(roots);
  out.readFiles = readFiles.get<bool>();
  out.startAtLogin = consent["startAtLogin"].get<bool>();
  out.automaticUpdates = consent["automaticUpdates"].get<bool>();
  return out;
}

std::pair<bool, bool> parsePreferences(const std::string& request) {
  const json body = parseBoundedObject(request, {"automaticUpdates", "startAtLogin"});
  const json& updates = body["automaticUpdates"];
  const json& login = body["startAtLogin"];
  if (!updates.is_boolean() || !login.is_boolean())
    consentRejected("Preferences require an explicit choice. Nothing was changed.");
  return {updates.get<bool>(), login.get<bool>()};
}

std::pair<std::string, std::vector<std::string>> parseRoots(const std::string& request) {
  const json body = parseBoundedObject(request, {"scope", "approvedRoots"});
  const json& scope = body["scope"];
  const json& roots = body["approvedRoots"];
  constexpr const char* kChoose = "Choose which folders to allow. Nothing was changed.";
  if (!scope.is_string()) consentRejected(kChoose);
  const auto& name = scope.get_ref<const std::string&>();
  if (name != "none" && name != "folders" && name != "home" && name != "disk") consentRejected(kChoose);
  if (!stringArray(roots) || (name != "folders" && !roots.empty())) consentRejected(kChoose);
  return {name, strings(roots)};
}

void parseDisconnect(const std::string& request) {
  const json body = parseBoundedObject(request, {"confirmed"});
  const json& confirmed = body["confirmed"];
  if (!confirmed.is_boolean() || !confirmed.get<bool>())
    consentRejected("Disconnect was not confirmed. Nothing was changed.");
}

}  // namespace zorvik::lumbra
