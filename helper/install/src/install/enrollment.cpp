#include "install/enrollment.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>

#include "install/browser_link.hpp"
#include "install/bundled_nodes.hpp"
#include "install/install_layout.hpp"
#include "install/profile_document.hpp"
#include "install/read_policy.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "session/cloud_addresses.hpp"
#include "session/consent_requests.hpp"
#include "session/environment.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kEnrollmentTimeout = 30;
constexpr std::size_t kPEMLimit = 65536;
constexpr std::int64_t kLargestExpiry = (std::int64_t{1} << 53) - 1;

constexpr const char* kNotRetried = "Enrollment outcome is unknown. The attempt was not retried.";

LumbraFailure outcomeUnknown(bool retryable = false) {
  return LumbraFailure("ENROLLMENT_UNKNOWN", kNotRetried, retryable, true);
}

// The service's own error texts, by what they say about the enrolment.
constexpr std::array<std::string_view, 9> kRefused{
    "PLATFORM_REJECTED",          "PLATFORM_DENIED",    "ENROLLMENT_FAILED", "ENROLLMENT_EXPIRED",
    "ENROLLMENT_PROFILE_MISSING", "AMBIGUOUS_RESOURCE", "LIST_TOO_BROAD",    "PLATFORM_SCOPE_MISMATCH",
    "BROKER_ADDRESS_REJECTED"};
constexpr std::array<std::string_view, 3> kUndecided{"ENROLLMENT_OUTCOME_UNKNOWN", "ENROLLMENT_ALREADY_DELIVERED",
                                                     "ENROLLMENT_IN_PROGRESS"};

bool listed(const auto& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The `error` text of a JSON object body, or nothing.
std::optional<std::string> errorText(const std::string& body) {
  try {
    const json answer = readJson(body);
    if (!answer.is_object()) return std::nullopt;
    const json* error = member(answer, "error");
    if (error && error->is_string()) return error->get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The member `name` of `object`, of the JSON type `is` accepts; otherwise
// the answer is refused.
const json& required(const json& object, std::string_view name, bool (json::*is)() const noexcept) {
  const json* value = member(object, name);
  if (!value || !((*value).*is)()) throw outcomeUnknown();
  return *value;
}

std::string text(const json& object, std::string_view name) {
  return required(object, name, &json::is_string).get<std::string>();
}

bool flag(const json& object, std::string_view name) {
  return required(object, name, &json::is_boolean).get<bool>();
}

bool belowSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

EnrollmentMaterial readAnswer(std::string_view body, std::chrono::system_clock::time_point now) {
  const json answer = readJsonObject(body);
  const json& device = required(answer, "device", &json::is_object);
  const json& connection = required(answer, "connection", &json::is_object);
  const json& credentials = required(answer, "credentials", &json::is_object);
  const json& privilege = required(answer, "privilege", &json::is_object);

  EnrollmentMaterial m;
  if (text(device, "platform") != "macos") throw outcomeUnknown();
  m.deviceName = text(device, "name");
  m.bindingId = text(device, "bindingId");
  if (!validDeviceName(m.deviceName) || m.bindingId.empty() || !validBinding(m.bindingId)) throw outcomeUnknown();

  m.clientID = text(connection, "clientId");
  m.rootTopic = text(connection, "rootTopic");
  if (m.clientID.empty() || m.clientID.find('\n') != std::string::npos) throw outcomeUnknown();
  if (m.rootTopic.empty() || belowSpace(m.rootTopic)) throw outcomeUnknown();
  m.serverURL = translateServer(text(connection, "serverUrl"));

  m.certificatePEM = text(credentials, "certificatePem");
  m.privateKeyPEM = text(credentials, "privateKeyPem");
  m.caPEM = text(credentials, "caCertificatePem");
  if (!validPEM(m.certificatePEM) || !validPEM(m.privateKeyPEM) || !validPEM(m.caPEM)) throw outcomeUnknown();

  flag(privilege, "requested");  // must be there; its value is not used
  const bool privileged = flag(privilege, "enabled");
  m.privilegeRefused = flag(answer, "shellEnabled") || privileged;

  if (auto grant = parseLumbraStatus(member(answer, "lumbra"), now)) {
    m.statusToken = grant->token;
    m.statusExpiresAt = grant->expiresAt;
    m.statusURL = grant->url;
  }
  return m;
}

// `text` as a port number: 1 to 5 digits.
std::optional<std::uint32_t> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool hostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The user's home folder: the install root is always its designated place under it.
fs::path homeOf(const InstallLayout& layout) {
  fs::path home = layout.root();
  for ([[maybe_unused]] const auto& part : fs::path(kInstallRootPath)) home = home.parent_path();
  return home;
}

}  // namespace

EnrollmentMaterial postedEnrollment(const LumbraEnvironment& env, const std::string& accessToken) {
  const auto declaration = BundledNodes::declaration(env);
  std::map<std::string, std::string> form;
  if (declaration) form["bundled"] = *declaration;
  HTTPResponse response;
  try {
    response = env.http->post(EnrollmentEndpoint::enrollment(), form, accessToken, kEnrollmentTimeout);
  } catch (const LumbraFailure& failure) {
    throw outcomeUnknown(failure.retryable);
  } catch (const std::exception&) {
    throw outcomeUnknown();
  }
  const int status = response.status;
  if (status >= 300 && status <= 399) throw outcomeUnknown();
  if (status == 200) {
    EnrollmentMaterial material = parseEnrollment(response.body, env.now());
    material.bundledDeclared = declaration;
    return material;
  }
  if (const auto error = errorText(response.body)) {
    if (listed(kRefused, *error))
      throw LumbraFailure("ENROLLMENT_FAILED",
                          "Setup was refused by the service. No credentials were delivered. Start setup again.", true,
                          false);
    if (listed(kUndecided, *error))
      throw LumbraFailure("ENROLLMENT_UNKNOWN", "Enrollment outcome is unknown. Check status or reset local setup.",
                          false, true);
  }
  if (status < 400 || status > 499 || status == 408 || status == 429) throw outcomeUnknown();
  throw LumbraFailure("ENROLLMENT_DENIED", "Enrollment was refused. Nothing was saved.", false, false);
}

EnrollmentMaterial parseEnrollment(std::string_view body, std::chrono::system_clock::time_point now) {
  try {
    return readAnswer(body, now);
  } catch (...) {
    // Not JSON, not an object, or any rule broken: the service may have
    // enrolled the Mac all the same.
    throw outcomeUnknown();
  }
}

std::optional<LumbraGrant> parseLumbraStatus(const nlohmann::json* value, std::chrono::system_clock::time_point now) {
  if (!value) return std::nullopt;
  if (!value->is_object() || value->size() != 3) throw outcomeUnknown();
  const json* token = member(*value, "statusToken");
  const json* url = member(*value, "statusURL");
  const json* expiresAt = member(*value, "expiresAt");
  if (!token || !token->is_string() || !url || !url->is_string() || !expiresAt) throw outcomeUnknown();
  LumbraGrant grant{token->get<std::string>(), 0, url->get<std::string>()};
  if (!isStatusToken(grant.token) || !DeviceStatus::known(grant.url)) throw outcomeUnknown();
  // An integer (never 1.0) from 1 to 2^53 - 1.
  const auto seconds = jsonExactInt(expiresAt);
  if (!seconds || *seconds < 1 || *seconds > kLargestExpiry) throw outcomeUnknown();
  grant.expiresAt = *seconds;
  if (!DeviceStatus::boundedExpiry(grant.expiresAt, now)) throw outcomeUnknown();
  return grant;
}

bool validPEM(std::string_view text) {
  return text.size() <= kPEMLimit && text.find('\0') == std::string_view::npos &&
         text.find("-----BEGIN ") != std::string_view::npos && text.find("-----END ") != std::string_view::npos;
}

std::string translateServer(std::string_view text) {
  constexpr std::string_view kScheme = "mqtts://";
  if (!text.starts_with(kScheme)) throw outcomeUnknown();
  std::string_view rest = text.substr(kScheme.size());
  // No query and no fragment, not even an empty one.
  if (rest.find_first_of("?#") != std::string_view::npos) throw outcomeUnknown();
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") throw outcomeUnknown();
  if (authority.find('@') != std::string_view::npos) throw outcomeUnknown();  // a user or password

  std::string_view host;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw outcomeUnknown();
    host = authority.substr(0, close + 1);
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      throw outcomeUnknown();
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) throw outcomeUnknown();
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), hostCharacter)) throw outcomeUnknown();
  }
  std::uint32_t number = 8883;
  if (port) {
    const auto written = portNumber(*port);
    if (!written) throw outcomeUnknown();
    number = *written;
  }
  if (number < 1 || number > 65535) throw outcomeUnknown();
  return "ssl://" + std::string(host) + ":" + std::to_string(number);
}

void saveEnrollment(const InstallLayout& layout, const EnrollmentMaterial& material, const std::string& deviceName,
                    const std::vector<std::string>& roots) {
  const fs::path certs = layout.root() / "certs";
  InstallLayout::writeSecret(certs / "device.key", material.privateKeyPEM);
  InstallLayout::writeSecret(certs / "device.crt", material.certificatePEM);
  InstallLayout::writeSecret(certs / "ca.pem", material.caPEM);

  const std::string profile =
      profileDocument(deviceName, material.serverURL, material.clientID, material.rootTopic, certs.string(), false);
  InstallLayout::writeSecret(layout.root() / "config" / "profile.yaml", profile);
  assertProfileSafe(profile, false);

  const std::string& binding = material.bindingId;
  writeReadPolicy(layout, binding, roots, std::nullopt);
  layout.writeExecutionPolicy(binding, false);
  layout.writeAppInventoryConsent(binding, false);
  layout.writeStructuredPolicy(binding, false, {}, homeOf(layout), std::nullopt);
  layout.writeDownloadPolicy(binding, false, {});
  layout.writeBrowserPolicy(binding, false);
  BrowserLink::forget(layout);

  if (material.statusToken && material.statusExpiresAt)
    writeStatusToken(layout, binding, *material.statusToken, *material.statusExpiresAt);
}

void writeStatusToken(const InstallLayout& layout, const std::string& bindingId, const std::string& token,
                      std::int64_t expiresAt) {
  if (!isStatusToken(token) || !validBinding(bindingId)) throw outcomeUnknown();
  const json file{{"bindingId", bindingId}, {"expiresAt", expiresAt}, {"schema", 1}, {"statusToken", token}};
  InstallLayout::writeSecret(layout.root() / "config" / "lumbra-status.json", fileJson(file));
}

}  // namespace zorvik::lumbra
