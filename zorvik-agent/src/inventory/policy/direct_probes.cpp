#include "inventory/policy/direct_probes.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>

#include "common/text.hpp"
#include "inventory/policy/setting_rows.hpp"
#include "inventory/reports/digests.hpp"

namespace zorvik_agent::inventory::policy {

using zorvik::Json;

namespace {

using Rows = std::vector<PolicyRow>;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "on" for `on_phrase`, else "off" for `off_phrase` in the lowered output.
std::optional<std::string> switch_state(const std::optional<std::string>& output, std::string_view on_phrase,
                                        std::string_view off_phrase) {
  if (!output) return std::nullopt;
  const std::string lowered = zorvik::ascii_lower(*output);
  if (contains(lowered, on_phrase)) return "on";
  if (contains(lowered, off_phrase)) return "off";
  return std::nullopt;
}

void add_switch(Rows& out, std::string_view identifier, std::string_view name, std::string_view category,
                const std::optional<std::string>& state, bool enforce_when_on, std::string_view collected_at) {
  if (!state) return;
  out.push_back(direct_state_row(identifier, name, category, *state, enforce_when_on && *state == "on", std::nullopt,
                                 collected_at));
}

std::string_view strip_chars(std::string_view text, std::string_view chars, bool front, bool back) {
  while (front && !text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (back && !text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

void firewall(Rows& out, std::string_view at) {
  constexpr std::string_view kTool = "socketfilterfw";
  constexpr std::string_view kCategory = "Firewall";
  add_switch(out, "firewall/global_state", "Application Firewall", kCategory,
             switch_state(run_cmd(kTool, {"--getglobalstate"}), "is enabled", "is disabled"), true, at);
  add_switch(out, "firewall/stealth_mode", "Firewall Stealth Mode", kCategory,
             switch_state(run_cmd(kTool, {"--getstealthmode"}), "stealth mode is on", "stealth mode is off"), true, at);
  add_switch(out, "firewall/block_all", "Firewall Block All Incoming", kCategory,
             switch_state(run_cmd(kTool, {"--getblockall"}), "block all state set to enabled",
                          "block all state set to disabled"),
             true, at);
  const auto signed_out = run_cmd(kTool, {"--getallowsigned"});
  if (!signed_out) return;
  const std::string lowered = zorvik::ascii_lower(*signed_out);
  for (std::string_view line : output_lines(lowered)) {
    std::string_view identifier, name;
    if (contains(line, "built-in signed")) {
      identifier = "firewall/allow_signed_builtin";
      name = "Firewall Allow Signed Built-in Software";
    } else if (contains(line, "downloaded signed")) {
      identifier = "firewall/allow_signed_downloaded";
      name = "Firewall Allow Signed Downloaded Software";
    } else {
      continue;
    }
    std::optional<std::string> state;
    if (contains(line, "enabled"))
      state = "on";
    else if (contains(line, "disabled"))
      state = "off";
    add_switch(out, identifier, name, kCategory, state, false, at);
  }
}

void screen_lock(Rows& out, std::string_view at) {
  // The answer may come on either stream.
  const auto streams = run_cmd_streams("sysadminctl", {"-screenLock", "status"});
  if (!streams) return;
  const std::string text = zorvik::ascii_lower(streams->out + "\n" + streams->err);
  auto row = [&](std::string value, bool enforced, std::optional<std::string> grace) {
    std::optional<Json> props;
    if (grace) props = Json{{"grace_period_seconds", *grace}};
    out.push_back(direct_state_row("passcode/screen_lock", "Screen Lock", "Passcode", std::move(value), enforced,
                                   std::move(props), at));
  };
  if (contains(text, "screenlock is off") || contains(text, "screen lock is off")) return row("off", false, {});
  if (contains(text, "screenlock is immediate")) return row("immediate", true, "0");
  constexpr std::string_view kDelay = "delay is ";
  const auto at_delay = text.find(kDelay);
  if (at_delay == std::string::npos) return;
  std::size_t end = at_delay + kDelay.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::string digits = text.substr(at_delay + kDelay.size(), end - at_delay - kDelay.size());
  if (digits.empty()) return;
  row(digits, digits != "0", digits);
}

std::optional<std::string> plist_string_member(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  return plist_value_to_json(item).get<std::string>();
}

std::string policy_category_label(std::string_view key) {
  if (key == "policyCategoryPasswordChange") return "Password Change Policy";
  if (key == "policyCategoryAuthentication") return "Account Lockout Policy";
  if (key == "policyCategoryPasswordContent") return "Password Content Policy";
  return std::string(key.substr(std::string_view("policyCategory").size()));
}

void account_policies(Rows& out, std::string_view at) {
  const auto output = run_cmd("pwpolicy", {"-getaccountpolicies"});
  if (!output) return;
  const auto xml_at = output->find("<?xml");
  if (xml_at == std::string::npos) return;
  const PlistPtr root = parse_plist(std::string_view(*output).substr(xml_at));
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root.get(), &it);
  for (;;) {
    char* raw_key = nullptr;
    plist_t list = nullptr;
    plist_dict_next_item(root.get(), it, &raw_key, &list);
    if (!list) {
      std::free(raw_key);
      break;
    }
    const std::string key = raw_key ? raw_key : "";
    std::free(raw_key);
    if (!key.starts_with("policyCategory") || plist_get_node_type(list) != PLIST_ARRAY) continue;
    const std::string label = policy_category_label(key);
    const std::uint32_t n = plist_array_get_size(list);
    for (std::uint32_t i = 0; i < n; ++i) {
      plist_t element = plist_array_get_item(list, i);
      if (plist_get_node_type(element) != PLIST_DICT) continue;
      const auto identifier = plist_string_member(element, "policyIdentifier");
      const auto content = plist_string_member(element, "policyContent");
      std::optional<std::string> description;
      plist_t desc = plist_dict_get_item(element, "policyContentDescription");
      if (desc && plist_get_node_type(desc) == PLIST_DICT) description = plist_string_member(desc, "en");
      const std::optional<std::string> value = description ? description : content;
      if (!value) continue;
      Json props = Json::object();
      if (identifier) props["policy_identifier"] = *identifier;
      if (content) props["policy_content"] = *content;
      const std::string row_id =
          normalize_identifier(identifier ? std::optional<std::string_view>(*identifier) : std::nullopt,
                               fmt::format("account_policy/{}", key), std::to_string(i));
      out.push_back(direct_state_row(row_id, label, "Passcode", *value, false, std::move(props), at));
    }
  }
  std::free(it);
}

void proxies(Rows& out, std::string_view at) {
  const auto output = run_cmd("scutil", {"--proxy"});
  if (!output) return;
  std::map<std::string, std::string, std::less<>> settings;
  for (std::string_view raw : output_lines(*output)) {
    const std::string_view line = zorvik::trim(raw);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = zorvik::trim(line.substr(0, colon));
    const std::string_view value = zorvik::trim(line.substr(colon + 1));
    if (key.empty() || key.find_first_not_of("0123456789") == std::string_view::npos || value.starts_with('<'))
      continue;
    settings.insert_or_assign(std::string(key), std::string(value));
  }
  out.push_back(proxy_row("http", "HTTP", settings, at));
  out.push_back(proxy_row("https", "HTTPS", settings, at));
}

void network_services(Rows& out, std::string_view at) {
  const auto output = run_cmd("networksetup", {"-listallnetworkservices"});
  if (!output) return;
  Json services = Json::array();
  for (std::string_view raw : output_lines(*output)) {
    const std::string_view line = zorvik::trim(raw);
    if (line.empty() || line.starts_with("An asterisk")) continue;
    const bool disabled = line.starts_with('*');
    const std::string_view name = zorvik::trim(strip_chars(line, "*", true, false));
    if (name.empty()) continue;
    services.push_back(Json{{"name", std::string(name)}, {"enabled", !disabled}});
  }
  if (services.empty()) return;
  const std::string count = std::to_string(services.size());
  out.push_back(direct_state_row("network/services", "Network Services", "Network", count, false,
                                 Json{{"services", std::move(services)}}, at));
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

void system_extensions(Rows& out, std::string_view at) {
  const auto output = run_cmd("systemextensionsctl", {"list"});
  if (!output) return;
  for (std::string_view line : output_lines(*output)) {
    std::vector<std::string_view> f = split_tabs(line);
    if (f.size() < 5) continue;
    for (auto& field : f) field = zorvik::trim(field);
    if (zorvik::ascii_iequal(f[0], "enabled")) continue;
    std::string_view bundle = f[3];
    std::string_view version;
    if (const auto paren = f[3].find(" ("); paren != std::string_view::npos) {
      bundle = zorvik::trim(f[3].substr(0, paren));
      version = zorvik::trim(strip_chars(f[3].substr(paren + 2), ")", false, true));
    }
    if (bundle.empty()) continue;
    Json props{{"team_id", std::string(f[2])}, {"active", std::string(f[1])}};
    if (!version.empty()) props["version"] = std::string(version);
    const bool has_state = f.size() > 5 && !f[5].empty();
    const std::string_view value = has_state ? strip_chars(f[5], "[]", true, true) : f[0];
    const std::string_view name = f[4].empty() ? bundle : f[4];
    out.push_back(direct_state_row(fmt::format("extensions/system_extension/{}", bundle), name, "Extensions",
                                   std::string(value), false, std::move(props), at));
  }
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

bool is_u64(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  return ec == std::errc() && end == token.data() + token.size();
}

void kernel_extensions(Rows& out, std::string_view at) {
  const auto output = run_cmd("kmutil", {"showloaded", "--list-only"});
  if (!output) return;
  for (std::string_view line : output_lines(*output)) {
    const auto t = split_blanks(line);
    if (t.size() < 8 || !is_u64(t[0])) continue;
    const std::string_view bundle = t[5];
    if (bundle.starts_with("com.apple.")) continue;
    const std::string_view version = strip_chars(strip_chars(t[6], "(", true, false), ")", false, true);
    out.push_back(direct_state_row(fmt::format("extensions/kext/{}", bundle), bundle, "Extensions",
                                   std::string(version), false,
                                   Json{{"index", std::string(t[0])}, {"uuid", std::string(t[7])}}, at));
  }
}

void software_update(Rows& out, std::string_view at) {
  constexpr std::string_view kCategory = "Software Update";
  add_switch(out, "software_update/auto_check", "Automatic Update Check", kCategory,
             switch_state(run_cmd("softwareupdate", {"--schedule"}), "turned on", "turned off"), false, at);
  struct Preference {
    const char* key;
    std::string_view identifier;
    std::string_view name;
  };
  constexpr std::array<Preference, 4> kPreferences{{
      {"AutomaticDownload", "software_update/auto_download", "Automatic Update Download"},
      {"ConfigDataInstall", "software_update/config_data_install", "Config Data Auto-Install"},
      {"CriticalUpdateInstall", "software_update/critical_update_install", "Critical Update Auto-Install"},
      {"AutomaticallyInstallMacOSUpdates", "software_update/auto_install_macos", "Automatic macOS Update Install"},
  }};
  for (const auto& p : kPreferences) {
    const auto output = run_cmd("defaults", {"read", "/Library/Preferences/com.apple.SoftwareUpdate", p.key});
    if (!output) continue;
    const std::string_view text = zorvik::trim(*output);
    if (text.empty()) continue;
    const std::string value = text == "1" ? "on" : text == "0" ? "off" : std::string(text);
    out.push_back(direct_state_row(p.identifier, p.name, kCategory, value, false, std::nullopt, at));
  }
}

}  // namespace

PolicyRow direct_state_row(std::string_view identifier, std::string_view name, std::string_view category,
                           std::optional<std::string> value, bool enforced, std::optional<Json> properties,
                           std::string_view collected_at) {
  PolicyRow row;
  row.kind = "security_setting";
  row.source = "macos_security";
  row.scope = "machine";
  row.identifier = identifier;
  row.name = name;
  row.category = std::string(category);
  row.value = std::move(value);
  row.enforced = enforced;
  if (properties && !(properties->is_object() && properties->empty()))
    row.properties = redact_and_cap_json(*properties, 0);
  row.collected_at = collected_at;
  return row;
}

PolicyRow proxy_row(std::string_view scheme, std::string_view label,
                    const std::map<std::string, std::string, std::less<>>& settings, std::string_view collected_at) {
  auto setting = [&](std::string_view suffix) -> const std::string* {
    auto it = settings.find(fmt::format("{}{}", label, suffix));
    return it == settings.end() ? nullptr : &it->second;
  };
  const std::string* enable = setting("Enable");
  Json props = Json::object();
  if (const auto* host = setting("Proxy")) props["host"] = *host;
  if (const auto* port = setting("Port")) props["port"] = *port;
  return direct_state_row(fmt::format("network/proxy/{}", scheme), fmt::format("{} Proxy", label), "Network",
                          enable && *enable == "1" ? "on" : "off", false, std::move(props), collected_at);
}

std::vector<PolicyRow> collect_direct_state_probes(std::string_view collected_at, Deadline deadline) {
  Rows out;
  if (!before_deadline(deadline)) return out;
  firewall(out, collected_at);
  using Group = void (*)(Rows&, std::string_view);
  constexpr std::array<std::array<Group, 2>, 4> kGroups{{
      {screen_lock, account_policies},
      {proxies, network_services},
      {system_extensions, kernel_extensions},
      {software_update, nullptr},
  }};
  for (const auto& group : kGroups) {
    if (!before_deadline(deadline)) continue;
    for (Group probe : group)
      if (probe) probe(out, collected_at);
  }
  return out;
}

}  // namespace zorvik_agent::inventory::policy
