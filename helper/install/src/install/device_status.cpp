#include "install/device_status.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <string_view>

#include "common/characters.hpp"
#include "common/text.hpp"
#include "http/url.hpp"
#include "install/cloud_sync.hpp"
#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/launchd_jobs.hpp"
#include "protocol/json_text.hpp"
#include "session/cloud_addresses.hpp"
#include "session/consent_requests.hpp"
#include "session/environment.hpp"
#include "support/unix_time.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

namespace {

constexpr double kStatusTimeout = 10.0;
constexpr std::int64_t kStatusLimit = 8192;
constexpr std::size_t kTokenFileLimit = 4096;

constexpr std::string_view kAskingQuery = "assistants=1&account=1";
constexpr std::string_view kRemovingQuery = "computer=1";

constexpr std::array<std::string_view, 8> kMarkerTexts{"-----",        "BEGIN ",      "PRIVATE",    "Bearer",
                                                       "access_token", "device_code", "privateKey", "statusToken"};

// The key set of `object` is exactly `keys` (given in ascending order).
bool keysAre(const json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return object.contains(k); });
}

// A JSON integer (not a fraction, not a boolean) that fits 64 signed bits.
std::optional<std::int64_t> integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<json> parsed(std::string_view text) {
  try {
    return readJson(text);
  } catch (const JsonTextError&) {
    return std::nullopt;
  }
}

// `text` is UTF-8 and no code point of it passes `refused`.
template <typename Refused>
bool noCodePoint(std::string_view text, Refused refused) {
  for (std::size_t p = 0; p < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_seq(text, p, cp);
    if (n == 0 || refused(cp)) return false;
    p += n;
  }
  return true;
}

bool withoutControls(std::string_view text) {
  return noCodePoint(text, control_or_format);
}

// Unicode's White_Space characters.
bool whiteSpace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// A string of `least` to `most` user-perceived characters without controls.
bool plainText(const json& value, std::size_t least, std::size_t most) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  const auto count = user_perceived_characters(text, most);
  return count >= least && count <= most && withoutControls(text);
}

// A whole status token (the prefix and 43 token characters) anywhere in `text`.
bool holdsStatusToken(std::string_view text) {
  constexpr std::size_t kLength = kStatusTokenPrefix.size() + 43;
  for (auto at = text.find(kStatusTokenPrefix); at != std::string_view::npos;
       at = text.find(kStatusTokenPrefix, at + 1))
    if (text.size() - at >= kLength && isStatusToken(text.substr(at, kLength))) return true;
  return false;
}

std::optional<DeviceAssistant> assistant(const json& value) {
  if (!keysAre(value, {"brand", "capabilities", "lastUsed", "level", "name"})) return std::nullopt;
  const json& name = value.at("name");
  if (!plainText(name, 1, 40)) return std::nullopt;
  const json& level = value.at("level");
  if (level != "full" && level != "chosen") return std::nullopt;

  const json& capabilities = value.at("capabilities");
  static const std::set<std::string, std::less<>> kCapabilities{"files", "terminal", "browser", "screen", "agents"};
  if (!capabilities.is_array() || capabilities.size() > 5) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& c : capabilities) {
    if (!c.is_string() || !kCapabilities.contains(c.get_ref<const std::string&>())) return std::nullopt;
    if (std::find(kept.begin(), kept.end(), c.get_ref<const std::string&>()) != kept.end()) return std::nullopt;
    kept.push_back(c.get<std::string>());
  }

  const json& brand = value.at("brand");
  std::optional<std::string> brandText;
  if (!brand.is_null()) {
    if (!brand.is_string()) return std::nullopt;
    const auto& b = brand.get_ref<const std::string&>();
    if (b.empty() || b.size() > 16 || !std::all_of(b.begin(), b.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      return std::nullopt;
    brandText = b;
  }

  const json& lastUsed = value.at("lastUsed");
  std::optional<std::int64_t> used;
  if (!lastUsed.is_null()) {
    used = integer(lastUsed);
    if (!used || *used < 1) return std::nullopt;
  }

  DeviceAssistant a{name.get<std::string>(), brandText, level.get<std::string>(), std::move(kept), used};
  // Cleaning: a name that could carry a secret is not shown, and full
  // access needs no list of what was chosen.
  const auto& markers = DeviceAssistants::markers();
  if (std::any_of(markers.begin(), markers.end(), [&](const std::string& m) { return a.name.find(m) != a.name.npos; }))
    a.name = "Assistant";
  if (a.level == "full") a.capabilities.clear();
  return a;
}

CloudReport summary(std::string cloud, std::optional<std::string> reason = std::nullopt) {
  CloudReport report;
  report.cloud = std::move(cloud);
  report.authReason = std::move(reason);
  return report;
}

json orNull(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

bool serviceReason(std::string_view text) {
  return text == "PLATFORM_REAUTHENTICATION_REQUIRED" || text == "DEVICE_STATUS_EXPIRED" ||
         text == "DEVICE_STATUS_REVOKED" || text == "DEVICE_STATUS_REQUIRED";
}

const std::string& deviceStatusAddress(const InstallState* state) {
  if (state && state->statusURL && *state->statusURL == DeviceStatus::url()) return DeviceStatus::url();
  return DeviceStatus::earlier();
}

namespace {

// `address` with its query (whatever stood between "?" and the fragment)
// replaced by `query`; the rest of the text kept as it was.
std::string withQuery(const std::string& address, std::string_view query) {
  if (!zorvik_core::http::parse_url(address)) return address;
  const auto fragmentAt = address.find('#');
  const std::string fragment = fragmentAt == std::string::npos ? "" : address.substr(fragmentAt);
  std::string rest = address.substr(0, fragmentAt);
  if (const auto queryAt = rest.find('?'); queryAt != std::string::npos) rest.resize(queryAt);
  return rest + "?" + std::string(query) + fragment;
}

}  // namespace

std::string askingStatus(const std::string& address) {
  return withQuery(address, kAskingQuery);
}

std::string removingStatus(const std::string& address) {
  return withQuery(address, kRemovingQuery);
}

std::optional<LumbraToken> readLumbraToken(const InstallLayout& layout) noexcept {
  try {
    // Owned, 0600, a regular file with one link, never through a link.
    const auto text = readSecretFile(layout.root() / "config" / "lumbra-status.json", kTokenFileLimit);
    if (!text || text->empty()) return std::nullopt;
    const auto object = parsed(*text);
    if (!object || !keysAre(*object, {"bindingId", "expiresAt", "schema", "statusToken"})) return std::nullopt;
    const auto schema = integer(object->at("schema"));
    if (!schema || *schema != 1) return std::nullopt;
    const json& binding = object->at("bindingId");
    if (!binding.is_string() || !validBinding(binding.get_ref<const std::string&>())) return std::nullopt;
    const json& token = object->at("statusToken");
    if (!token.is_string() || !isStatusToken(token.get_ref<const std::string&>())) return std::nullopt;
    const auto expiresAt = integer(object->at("expiresAt"));
    if (!expiresAt || *expiresAt <= 0) return std::nullopt;

    std::optional<InstallState> state;
    try {
      state = layout.readState();
    } catch (...) {  // an unreadable state counts as none
    }
    return LumbraToken{binding.get<std::string>(), token.get<std::string>(), *expiresAt,
                       deviceStatusAddress(state ? &*state : nullptr)};
  } catch (...) {
    return std::nullopt;
  }
}

StatusCredential credentialReason(const LumbraEnvironment& env, const InstallLayout& layout) noexcept {
  try {
    std::optional<InstallState> state;
    try {
      state = layout.readState();
    } catch (...) {
    }
    const bool enrolled = state && (state->enrolled || state->bindingId);
    auto token = readLumbraToken(layout);
    if (!token) return enrolled ? StatusCredential{std::nullopt, "RECONNECT_REQUIRED"} : StatusCredential{};
    if (state && state->bindingId && *state->bindingId != token->bindingId) return {std::nullopt, "RECONNECT_REQUIRED"};
    const auto now = env.now();
    if (unixSeconds(now) >= token->expiresAt) return {std::nullopt, "DEVICE_STATUS_EXPIRED"};
    if (!DeviceStatus::boundedExpiry(token->expiresAt, now)) return {std::nullopt, "RECONNECT_REQUIRED"};
    return {std::move(token), std::nullopt};
  } catch (...) {
    return {std::nullopt, "RECONNECT_REQUIRED"};
  }
}

CloudReport fetchDeviceCloud(const LumbraEnvironment& env, const LumbraToken& token, bool assistants) noexcept {
  try {
    if (!env.http) return {};
    const auto address = assistants ? askingStatus(token.url) : token.url;
    HTTPResponse response;
    try {
      response = env.http->get(address, token.token, kStatusTimeout, kStatusLimit);
    } catch (...) {  // refused, not sent, cut short or redirected
      return {};
    }
    if (response.status == 200 && response.body.size() <= static_cast<std::size_t>(kStatusLimit))
      if (auto report = parseDeviceStatus(response.body, token.bindingId)) return std::move(*report);
    return summary("unknown", deviceStatusFailure(response.body));
  } catch (...) {
    return {};
  }
}

std::optional<CloudReport> parseDeviceStatus(const std::string& body, const std::string& bindingId) noexcept {
  try {
    auto object = parsed(body);
    if (!object || !object->is_object()) return std::nullopt;
    json core = *object;
    core.erase("assistants");
    core.erase("account");
    if (!keysAre(core, {"accessPaused", "bindingId", "capabilitiesReady", "cloudStatus"})) return std::nullopt;
    const json& binding = core.at("bindingId");
    if (!binding.is_string() || binding.get_ref<const std::string&>() != bindingId) return std::nullopt;
    const json& cloud = core.at("cloudStatus");
    if (cloud != "connected" && cloud != "disconnected" && cloud != "unknown") return std::nullopt;
    const json& paused = core.at("accessPaused");
    if (!paused.is_boolean()) return std::nullopt;
    const json& ready = core.at("capabilitiesReady");
    if (!ready.is_null() && !ready.is_boolean()) return std::nullopt;

    CloudReport report;
    report.cloud = cloud.get<std::string>();
    report.accessPaused = paused.get<bool>();
    if (ready.is_boolean()) report.capabilitiesReady = ready.get<bool>();
    report.assistants = DeviceAssistants::parse(member(*object, "assistants"));
    report.account = DeviceAccounts::parse(member(*object, "account"));
    return report;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> deviceStatusFailure(const std::string& body) noexcept {
  try {
    const auto object = parsed(body);
    if (!object || !object->is_object() || object->size() != 1) return std::nullopt;
    const json* error = member(*object, "error");
    if (!error || !error->is_string() || !serviceReason(error->get_ref<const std::string&>())) return std::nullopt;
    return error->get<std::string>();
  } catch (...) {
    return std::nullopt;
  }
}

namespace DeviceAssistants {

std::optional<std::vector<DeviceAssistant>> parse(const nlohmann::json* value) noexcept {
  try {
    if (!value || !value->is_array() || value->size() > 8) return std::nullopt;
    std::vector<DeviceAssistant> list;
    for (const auto& element : *value) {
      auto a = assistant(element);
      if (!a) return std::nullopt;  // one bad element drops the whole list
      list.push_back(std::move(*a));
    }
    return list;
  } catch (...) {
    return std::nullopt;
  }
}

const std::vector<std::string>& markers() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> l(kMarkerTexts.begin(), kMarkerTexts.end());
    l.emplace_back(kStatusTokenPrefix);
    return l;
  }();
  return list;
}

json event(const DeviceAssistant& assistant) {
  return {{"name", assistant.name},
          {"brand", orNull(assistant.brand)},
          {"level", assistant.level},
          {"capabilities", assistant.capabilities},
          {"lastUsed", assistant.lastUsed ? json(*assistant.lastUsed) : json(nullptr)}};
}

}  // namespace DeviceAssistants

namespace DeviceAccounts {

std::optional<DeviceAccount> parse(const nlohmann::json* value) noexcept {
  try {
    if (!value || !keysAre(*value, {"email", "organization"})) return std::nullopt;
    DeviceAccount account;
    if (const json& email = value->at("email"); email.is_string()) {
      const auto& text = email.get_ref<const std::string&>();
      if (text.size() >= 3 && text.size() <= 254 && text.find('@') != std::string::npos &&
          noCodePoint(text, whiteSpace) && withoutControls(text) && !marked(text))
        account.email = text;
    }
    if (const json& organization = value->at("organization");
        plainText(organization, 1, 80) && !marked(organization.get_ref<const std::string&>()))
      account.organization = organization.get<std::string>();
    if (!account.email && !account.organization) return std::nullopt;
    return account;
  } catch (...) {
    return std::nullopt;
  }
}

bool marked(const std::string& text) {
  return std::any_of(kMarkerTexts.begin(), kMarkerTexts.end(),
                     [&](std::string_view m) { return text.find(m) != std::string::npos; }) ||
         holdsStatusToken(text);
}

json event(const DeviceAccount& account) {
  return {{"email", orNull(account.email)}, {"organization", orNull(account.organization)}};
}

}  // namespace DeviceAccounts

CloudReport deviceCloud(const LumbraEnvironment& env, const InstallLayout* layout, const AgentProbe& probe) noexcept {
  try {
    const bool stopped = probe.state == "stopped";
    if (!stopped && probe.state != "running") return {};
    if (!layout) return stopped ? summary("disconnected") : CloudReport{};
    auto credential = credentialReason(env, *layout);
    if (stopped) return summary("disconnected", credential.reason);
    if (credential.reason) return summary("unknown", credential.reason);
    if (credential.token)
      if (auto cached = CloudSync::cached(*layout, *credential.token, probe.pid, env.now())) return std::move(*cached);
    return {};
  } catch (...) {
    return {};
  }
}

std::optional<bool> bestEffortRevokeStatus(const LumbraEnvironment& env, const InstallLayout& layout) noexcept {
  try {
    const auto token = readLumbraToken(layout);
    if (!token || !env.http) return std::nullopt;
    return env.http->remove(removingStatus(token->url), token->token, kStatusTimeout).status == 204;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zorvik::lumbra
