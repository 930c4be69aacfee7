#include "inventory/policy/setting_rows.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::inventory::policy {

using zorvik::Json;

namespace {

constexpr std::size_t kTextCap = 500;
constexpr std::size_t kArrayCap = 20;
constexpr unsigned kDepthCap = 4;
// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr std::int64_t kPlistEpoch = 978307200;

constexpr std::array<std::string_view, 15> kSecretWords{
    "password", "passwd", "secret",  "psk",          "passphrase", "privatekey", "private_key", "credential",
    "token",    "apikey", "api_key", "sharedsecret", "pin",        "challenge",  "bootstrapkey"};

std::string plist_date_text(plist_t value) {
  std::int32_t sec = 0, usec = 0;
  plist_get_date_val(value, &sec, &usec);
  const std::time_t t = static_cast<std::time_t>(kPlistEpoch + sec);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The reader keeps every integer as 64 bits and says only through its
// writer whether one above the signed range was written negative.
bool plist_integer_is_negative(plist_t value) {
  char* xml = nullptr;
  std::uint32_t len = 0;
  plist_to_xml(value, &xml, &len);
  if (!xml) return false;
  std::unique_ptr<char, decltype(&std::free)> owned(xml, &std::free);
  return std::string_view(xml, len).find("<integer>-") != std::string_view::npos;
}

Json plist_integer(plist_t value) {
  std::uint64_t raw = 0;
  plist_get_uint_val(value, &raw);
  if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(raw);
  if (plist_integer_is_negative(value)) return static_cast<std::int64_t>(raw);
  return raw;
}

// The first `count` code points of UTF-8 `text`, or none when it has no more.
std::optional<std::size_t> cut_after_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return i;
    ++seen;
  }
  return std::nullopt;
}

}  // namespace

PlistPtr parse_plist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  return PlistPtr(root);
}

std::vector<PolicyRow> SettingBudget::admit(std::string_view domain, std::vector<PolicyRow> rows) {
  if (remaining >= rows.size()) {
    remaining -= rows.size();
    return rows;
  }
  if (!warned) {
    warned = true;
    zorvik::log::warn(kLogTarget,
                      "policy_darwin: flattened setting-row cap reached; further domains/payloads keep their "
                      "object-level row only",
                      {{"cap", std::to_string(kCap)}, {"domain", std::string(domain)}});
  }
  return {};
}

Json plist_value_to_json(plist_t value) {
  namespace platform = zorvik_core::platform;
  switch (plist_get_node_type(value)) {
    case PLIST_ARRAY: {
      Json out = Json::array();
      const std::uint32_t n = plist_array_get_size(value);
      for (std::uint32_t i = 0; i < n; ++i) out.push_back(plist_value_to_json(plist_array_get_item(value, i)));
      return out;
    }
    case PLIST_DICT: {
      Json out = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(value, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(value, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        std::string name = key ? platform::utf8_lossy(key) : std::string();
        std::free(key);
        out[name] = plist_value_to_json(item);
      }
      std::free(it);
      return out;
    }
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(value, &b);
      return b != 0;
    }
    case PLIST_DATA: {
      std::uint64_t len = 0;
      (void)plist_get_data_ptr(value, &len);
      return fmt::format("<data:{} bytes>", len);
    }
    case PLIST_DATE:
      return plist_date_text(value);
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(value, &d);
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case PLIST_UINT:
      return plist_integer(value);
    case PLIST_STRING: {
      std::uint64_t len = 0;
      const char* s = plist_get_string_ptr(value, &len);
      return s ? platform::utf8_lossy(std::string_view(s, len)) : std::string();
    }
    case PLIST_UID: {
      std::uint64_t uid = 0;
      plist_get_uid_val(value, &uid);
      return fmt::format("uid:{}", uid);
    }
    default:
      return nullptr;
  }
}

bool is_secret_key(std::string_view key) {
  const std::string lowered = zorvik::ascii_lower(key);
  for (std::string_view word : kSecretWords)
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

Json redact_and_cap_json(const Json& value, unsigned depth) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const auto cut = cut_after_code_points(text, kTextCap);
    if (!cut) return value;
    return text.substr(0, *cut) + "...<truncated>";
  }
  if (value.is_array()) {
    if (depth >= kDepthCap) return fmt::format("<{} items, depth capped>", value.size());
    Json out = Json::array();
    for (std::size_t i = 0; i < value.size() && i < kArrayCap; ++i)
      out.push_back(redact_and_cap_json(value[i], depth + 1));
    if (value.size() > kArrayCap) out.push_back(fmt::format("<+{} more>", value.size() - kArrayCap));
    return out;
  }
  if (value.is_object()) {
    if (depth >= kDepthCap) return fmt::format("<{} keys, depth capped>", value.size());
    Json out = Json::object();
    for (const auto& [key, member] : value.items())
      out[key] = is_secret_key(key) ? Json("[redacted]") : redact_and_cap_json(member, depth + 1);
    return out;
  }
  return value;
}

std::string summarize_json(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) return fmt::format("{} items", value.size());
  if (value.is_object()) return fmt::format("{} keys", value.size());
  return "";
}

std::vector<PolicyRow> setting_rows(const SettingContext& context, const Json& object) {
  std::vector<PolicyRow> rows;
  if (!object.is_object()) return rows;
  rows.reserve(object.size());
  for (const auto& [key, member] : object.items()) {
    PolicyRow row;
    row.kind = context.kind;
    row.source = context.source;
    row.scope = context.scope;
    row.identifier = fmt::format("{}/{}", context.prefix, key);
    row.name = key;
    row.category = context.category;
    row.collected_at = context.collected_at;
    row.enforced = true;
    if (is_secret_key(key)) {
      row.value = "[redacted]";
    } else {
      Json capped = redact_and_cap_json(member, 0);
      row.value = summarize_json(capped);
      if (capped.is_array() || capped.is_object()) row.properties = std::move(capped);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zorvik_agent::inventory::policy
