#include "inventory/policy/collect_policy_darwin.hpp"

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "common/json.hpp"
#include "common/text.hpp"
#include "inventory/host_paths.hpp"
#include "inventory/policy/direct_probes.hpp"
#include "inventory/policy/managed_prefs.hpp"
#include "inventory/policy/setting_rows.hpp"
#include "inventory/reports/digests.hpp"

namespace zorvik_agent::inventory::policy {

using zorvik::Json;

namespace {

using Rows = std::vector<PolicyRow>;

constexpr std::string_view kProfilesCategory = "Configuration Profile";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The rest of `line` after `prefix`, trimmed, when the line begins with it.
std::optional<std::string_view> after_prefix(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return zorvik::trim(line.substr(prefix.size()));
}

void mdm_enrollment(Rows& out, std::string_view at) {
  const auto output = run_cmd("profiles", {"status", "-type", "enrollment"});
  if (!output) return;
  std::optional<std::string> dep, mdm, server;
  for (std::string_view raw : output_lines(*output)) {
    const std::string_view line = zorvik::trim(raw);
    if (auto dep_rest = after_prefix(line, "Enrolled via DEP:")) {
      dep = std::string(*dep_rest);
    } else if (auto mdm_rest = after_prefix(line, "MDM enrollment:")) {
      mdm = std::string(*mdm_rest);
    } else if (auto server_rest = after_prefix(line, "MDM server:")) {
      if (!server_rest->empty()) server = std::string(*server_rest);
    }
  }
  if (!dep && !mdm) return;
  const std::string mdm_lower = zorvik::ascii_lower(mdm.value_or(""));
  Json props{{"mdm_enrollment", mdm.value_or("")}, {"user_approved", contains(mdm_lower, "user approved")}};
  if (dep && !dep->empty()) props["dep_enrolled"] = *dep;
  PolicyRow row;
  row.kind = "mdm_enrollment";
  row.source = "mdm";
  row.scope = "machine";
  row.identifier = "mdm/enrollment";
  row.name = "MDM Enrollment";
  row.category = "Management";
  row.value = mdm_lower.starts_with("yes") ? "enrolled" : "not_enrolled";
  row.enforced = zorvik::ascii_lower(dep.value_or("")).starts_with("yes");
  row.authority = server;
  row.properties = std::move(props);
  row.collected_at = at;
  out.push_back(std::move(row));
}

void security_switch(Rows& out, std::string_view program, std::vector<std::string> args, std::string_view on_phrase,
                     std::string_view off_phrase, std::string_view id, std::string_view name, std::string_view category,
                     std::string_view at) {
  const auto output = run_cmd(program, args);
  if (!output) return;
  const std::string lowered = zorvik::ascii_lower(*output);
  std::string_view value;
  if (contains(lowered, on_phrase))
    value = "on";
  else if (contains(lowered, off_phrase))
    value = "off";
  else
    return;
  out.push_back(security_row(id, name, category, value, value == "on", at));
}

// The trimmed text member `key`, when it is text and not blank.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  auto text = zorvik::json_text_member(object, key);
  if (!text) return std::nullopt;
  std::string trimmed(zorvik::trim(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> payload_type_of(const Json& payload) {
  if (auto t = text_member(payload, "spconfigprofile_payload_type")) return t;
  return text_member(payload, "_name");
}

bool certificate_like(std::string_view payload_type) {
  static constexpr std::string_view kCertificateTypes[] = {
      "com.apple.security.pem",           "com.apple.security.root",  "com.apple.security.scep",
      "com.apple.security.acme",          "com.apple.security.pkcs1", "com.apple.security.pkcs12",
      "com.apple.certificatetransparency"};
  const std::string lowered = zorvik::ascii_lower(payload_type);
  for (std::string_view t : kCertificateTypes)
    if (lowered == t) return true;
  return lowered.starts_with("com.apple.security.") || contains(lowered, "certificate");
}

void payload_settings(Rows& out, const Json& profile, const std::string& profile_id, const std::string& scope,
                      SettingBudget& budget, std::string_view at) {
  const Json* items = zorvik::json_member(profile, "_items");
  if (!items || !items->is_array()) return;
  for (const Json& payload : *items) {
    if (!payload.is_object()) continue;
    const std::string type = payload_type_of(payload).value_or("payload");
    if (certificate_like(type)) continue;
    Json settings = payload;
    settings.erase("_name");
    settings.erase("spconfigprofile_payload_type");
    if (settings.empty()) continue;
    const SettingContext context{
        "profile_payload", "profiles", scope, fmt::format("{}/{}", profile_id, type), std::string(kProfilesCategory),
        std::string(at)};
    for (auto& row : budget.admit(profile_id, setting_rows(context, settings))) out.push_back(std::move(row));
  }
}

void profile_rows(Rows& out, const Json& profile, std::size_t index, const std::string& scope, Deadline deadline,
                  SettingBudget& budget, std::string_view at) {
  auto display = text_member(profile, "spconfigprofile_display_name");
  if (!display) display = text_member(profile, "_name");
  if (!display) return;
  auto profile_id = text_member(profile, "spconfigprofile_profile_identifier");
  if (!profile_id) profile_id = text_member(profile, "spconfigprofile_identifier");

  Json types = Json::array();
  if (const Json* items = zorvik::json_member(profile, "_items"); items && items->is_array()) {
    for (const Json& payload : *items)
      if (auto type = payload_type_of(payload)) types.push_back(*type);
  }
  Json props = Json::object();
  if (auto date = text_member(profile, "spconfigprofile_install_date")) props["install_date"] = *date;
  if (auto state = text_member(profile, "spconfigprofile_verification_state")) props["verification_state"] = *state;
  if (!types.empty()) {
    props["payload_count"] = types.size();
    props["payload_types"] = std::move(types);
  }

  PolicyRow row;
  row.kind = "config_profile";
  row.source = "profiles";
  row.scope = scope;
  row.identifier = normalize_identifier(profile_id ? std::optional<std::string_view>(*profile_id) : std::nullopt,
                                        *display, std::to_string(index));
  row.name = *display;
  row.category = std::string(kProfilesCategory);
  row.enforced = true;
  row.authority = text_member(profile, "spconfigprofile_organization");
  if (!props.empty()) row.properties = std::move(props);
  row.collected_at = at;
  const std::string identifier = row.identifier;
  out.push_back(std::move(row));
  if (before_deadline(deadline)) payload_settings(out, profile, identifier, scope, budget, at);
}

void configuration_profiles(Rows& out, Deadline deadline, SettingBudget& budget, std::string_view at) {
  const auto output = run_cmd("system_profiler", {"-json", "SPConfigurationProfileDataType"});
  if (!output) return;
  const auto doc = zorvik::parse_json_strict(*output);
  if (!doc) return;
  const Json* groups = zorvik::json_member(*doc, "SPConfigurationProfileDataType");
  if (!groups || !groups->is_array()) return;
  for (const Json& group : *groups) {
    const auto group_name = zorvik::json_text_member(group, "_name");
    const std::string scope =
        group_name && contains(zorvik::ascii_lower(zorvik::trim(*group_name)), "user") ? "user" : "machine";
    const Json* items = zorvik::json_member(group, "_items");
    if (items && items->is_array()) {
      for (std::size_t i = 0; i < items->size(); ++i) profile_rows(out, (*items)[i], i, scope, deadline, budget, at);
    } else {
      profile_rows(out, group, 0, scope, deadline, budget, at);
    }
  }
}

void directory_binding(Rows& out, std::string_view at) {
  const auto output = run_cmd("dsconfigad", {"-show"});
  if (!output) return;
  std::optional<std::string> domain, forest, account;
  for (std::string_view raw : output_lines(*output)) {
    const std::string_view line = zorvik::trim(raw);
    std::optional<std::string>* slot = nullptr;
    std::string_view rest;
    if (auto d = after_prefix(line, "Active Directory Domain")) {
      slot = &domain, rest = *d;
    } else if (auto f = after_prefix(line, "Active Directory Forest")) {
      slot = &forest, rest = *f;
    } else if (auto a = after_prefix(line, "Computer Account")) {
      slot = &account, rest = *a;
    } else {
      continue;
    }
    rest.remove_prefix(std::min(rest.find_first_not_of('='), rest.size()));
    rest = zorvik::trim(rest);
    *slot = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
  }
  if (!domain) return;
  Json props = Json::object();
  if (forest) props["forest"] = *forest;
  if (account) props["computer_account"] = *account;
  PolicyRow row;
  row.kind = "directory_binding";
  row.source = "directory";
  row.scope = "machine";
  row.identifier = normalize_identifier(*domain, "ad_binding", std::nullopt);
  row.name = *domain;
  row.category = "Directory Binding";
  row.value = "bound";
  row.enforced = true;
  row.authority = *domain;
  if (!props.empty()) row.properties = std::move(props);
  row.collected_at = at;
  out.push_back(std::move(row));
}

Rows first_of_each_key(Rows rows) {
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  Rows kept;
  kept.reserve(rows.size());
  for (auto& row : rows) {
    if (seen.emplace(row.kind, row.source, row.scope, row.identifier).second) kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace

PolicyRow security_row(std::string_view id, std::string_view name, std::string_view category, std::string_view value,
                       bool enforced, std::string_view collected_at) {
  PolicyRow row;
  row.kind = "security_setting";
  row.source = "macos_security";
  row.scope = "machine";
  row.identifier = fmt::format("security/{}", id);
  row.name = name;
  row.category = std::string(category);
  row.value = std::string(value);
  row.enforced = enforced;
  row.collected_at = collected_at;
  return row;
}

std::vector<PolicyRow> collect_policy_darwin(std::string_view collected_at, Deadline deadline) {
  Rows out;
  mdm_enrollment(out, collected_at);
  if (before_deadline(deadline)) {
    security_switch(out, "fdesetup", {"status"}, "filevault is on", "filevault is off", "filevault", "FileVault",
                    "Disk Encryption", collected_at);
    security_switch(out, "spctl", {"--status"}, "assessments enabled", "assessments disabled", "gatekeeper",
                    "Gatekeeper", "Application Control", collected_at);
    security_switch(out, "csrutil", {"status"}, "status: enabled", "status: disabled", "sip",
                    "System Integrity Protection", "System Integrity", collected_at);
  }
  SettingBudget budget;
  for (auto& row :
       collect_managed_preferences(host_path("/Library/Managed Preferences"), collected_at, deadline, budget))
    out.push_back(std::move(row));
  if (before_deadline(deadline)) configuration_profiles(out, deadline, budget, collected_at);
  if (before_deadline(deadline)) directory_binding(out, collected_at);
  for (auto& row : collect_direct_state_probes(collected_at, deadline)) out.push_back(std::move(row));
  return first_of_each_key(std::move(out));
}

}  // namespace zorvik_agent::inventory::policy
