#include "config/inventory_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "config/yaml_decode.hpp"

namespace zorvik_core {

using namespace std::chrono;

namespace {

constexpr seconds kSbomDefault{7200};
constexpr seconds kHbomDefault{86400};
constexpr seconds kPbomDefault{1800};

void normalize_interval(std::optional<nanoseconds>& v, seconds def) {
  if (!v) v = def;
  if (*v <= InventoryConfig::kMinInterval) v = InventoryConfig::kMinInterval;
}

void duration_field(yaml::MapReader& m, const char* key, std::optional<nanoseconds>& out) {
  std::optional<yaml::DurationText> d;
  m.field(key, d);
  if (d) out = d->value;
}

}  // namespace

const std::vector<std::string_view>& known_inventory_sources() {
  static const std::vector<std::string_view> names = {
      "dpkg",  "rpm",     "apk",       "docker",   "registry",  "appx",    "patches",          "pkgutil",
      "app_bundle", "brew", "pip",     "go",       "npm",       "gem",     "cargo",            "maven",
      "nuget", "composer", "pub",      "cocoapods", "swift",    "hex",     "cran",             "julia",
      "hackage", "conan", "vscode_extension", "claude_plugin", "mcp_server", "shell_plugin", "drivers", "os",
      "capabilities"};
  return names;
}

std::string format_plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // Expand the shortest scientific form into plain decimal.
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int point = 1 + exp;  // position of the decimal point within digits
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  if (out == "0") neg = false;
  return (neg ? "-" : "") + out;
}

void InventoryConfig::apply_env_override() {
  auto v = zorvik::env_text("ZORVIK_INVENTORY_PUSH_INTERVAL");
  if (!v) return;
  if (auto d = zorvik::parse_duration(*v)) push_interval = *d;
}

void InventoryConfig::normalize_managed() {
  normalize_interval(push_interval, kSbomDefault);
  normalize_interval(hbom_interval, kHbomDefault);
  normalize_interval(pbom_interval, kPbomDefault);
  if (!jitter_pct || !std::isfinite(*jitter_pct) || *jitter_pct <= 0.0)
    jitter_pct = kDefaultJitter;
  else if (*jitter_pct < kMinJitter)
    jitter_pct = kMinJitter;
}

void InventoryConfig::normalize() {
  apply_env_override();
  normalize_managed();
}

zorvik::Status InventoryConfig::validate_managed() const {
  const std::pair<const char*, const std::optional<uint64_t>*> timeouts[] = {
      {"appx_windows_timeout_secs", &appx_windows_timeout_secs},
      {"windows_cim_timeout_secs", &windows_cim_timeout_secs},
      {"windows_policy_timeout_secs", &windows_policy_timeout_secs}};
  for (auto [name, value] : timeouts)
    if (*value && **value == 0) return zorvik::fail(std::string("inventory.") + name + " must be greater than zero");
  return {};
}

std::vector<std::string> InventoryConfig::validate_warnings() const {
  InventoryConfig c = clone();
  c.apply_env_override();
  std::vector<std::string> out;
  const std::string min = zorvik::format_duration(kMinInterval);
  if (c.push_interval && *c.push_interval < kMinInterval)
    out.push_back("inventory.push_interval (" + zorvik::format_duration(*c.push_interval) + ") is below the minimum (" +
                  min +
                  ") — the agent clamps up to the minimum at runtime rather than hammering the broker with a full report "
                  "on every tick");
  for (auto [name, value] : {std::pair{"hbom_interval", &c.hbom_interval}, {"pbom_interval", &c.pbom_interval}}) {
    if (*value && **value < kMinInterval)
      out.push_back(std::string("inventory.") + name + " (" + zorvik::format_duration(**value) +
                    ") is below the minimum (" + min + ") — the agent clamps up to the minimum at runtime");
  }
  if (c.jitter_pct && std::isfinite(*c.jitter_pct)) {
    double j = *c.jitter_pct;
    if (j <= 0.0)
      out.push_back("inventory.jitter_pct (" + format_plain_number(j) +
                    ") must be greater than 0 — a fleet that boots together would stay permanently synchronized; the "
                    "agent falls back to the default (" +
                    format_plain_number(kDefaultJitter) + ") at runtime");
    else if (j < kMinJitter)
      out.push_back("inventory.jitter_pct (" + format_plain_number(j) + ") is below the minimum (" +
                    format_plain_number(kMinJitter) + ") — the agent clamps up to the minimum at runtime");
  }
  const auto& known = known_inventory_sources();
  for (const auto& s : c.disabled_sources)
    if (std::find(known.begin(), known.end(), s) == known.end())
      out.push_back("inventory.disabled_sources: unknown source " + zorvik::quoted(s) + " — nothing is skipped for it");
  return out;
}

std::optional<nanoseconds> InventoryConfig::domain_interval(std::string_view name) const {
  if (name == "sbom") return push_interval.value_or(kSbomDefault);
  if (name == "hbom") return hbom_interval.value_or(kHbomDefault);
  if (name == "pbom") return pbom_interval.value_or(kPbomDefault);
  return std::nullopt;
}

bool InventoryConfig::domain_enabled(std::string_view name) const {
  if (name == "sbom") return sbom.value_or(true);
  if (name == "hbom") return hbom.value_or(true);
  if (name == "pbom") return pbom.value_or(true);
  return true;
}

bool InventoryConfig::source_enabled(std::string_view name) const {
  return std::find(disabled_sources.begin(), disabled_sources.end(), name) == disabled_sources.end();
}

ReceiptsMode InventoryConfig::receipts_mode() const {
  if (receipts == "required") return ReceiptsMode::Required;
  if (receipts == "off") return ReceiptsMode::Off;
  return ReceiptsMode::Default;
}

void decode_yaml(const YAML::Node& n, InventoryConfig& out, yaml::Ctx& c) {
  yaml::MapReader m(n, c, "struct InventoryConfig");
  duration_field(m, "push_interval", out.push_interval);
  duration_field(m, "hbom_interval", out.hbom_interval);
  duration_field(m, "pbom_interval", out.pbom_interval);
  m.field("jitter_pct", out.jitter_pct)
      .field("public_ip_stun", out.public_ip_stun)
      .field("sbom_scan_roots", out.sbom_scan_roots)
      .field("sbom_maven_roots", out.sbom_maven_roots)
      .field("sbom_editor_roots", out.sbom_editor_roots)
      .field("sbom_claude_root", out.sbom_claude_root)
      .field("sbom_mcp_home", out.sbom_mcp_home)
      .field("sbom_shell_home", out.sbom_shell_home)
      .field("sbom_proc_root", out.sbom_proc_root)
      .field("sbom_net_root", out.sbom_net_root)
      .field("sbom_kext_roots", out.sbom_kext_roots)
      .field("sbom_sysext_roots", out.sbom_sysext_roots)
      .field("appx_windows_timeout_secs", out.appx_windows_timeout_secs)
      .field("windows_cim_timeout_secs", out.windows_cim_timeout_secs)
      .field("windows_policy_timeout_secs", out.windows_policy_timeout_secs)
      .field("sbom", out.sbom)
      .field("hbom", out.hbom)
      .field("pbom", out.pbom)
      .field("disabled_sources", out.disabled_sources)
      .field("receipts", out.receipts)
      .finish();
}

}  // namespace zorvik_core
