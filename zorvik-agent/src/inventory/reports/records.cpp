// Report entries, their JSON and the row conversions.

#include "inventory/reports/records.hpp"

#include <charconv>

#include "common/json_string.hpp"
#include "common/text.hpp"
#include "inventory/reports/purl.hpp"
#include "inventory/reports/utf8.hpp"

namespace zorvik_agent::inventory {

namespace {

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_properties(std::string& out, const zorvik::Json& value) {
  out += value.dump(-1, ' ', false, zorvik::Json::error_handler_t::replace);
}

// Writes `"name":` preceded by a comma unless it is the first member.
struct ObjectWriter {
  std::string& out;
  bool first = true;
  explicit ObjectWriter(std::string& o) : out(o) { out += '{'; }
  void key(std::string_view name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out, value);
  }
  void opt_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  void flag(std::string_view name, bool value) {
    key(name);
    out += value ? "true" : "false";
  }
  void true_flag(std::string_view name, bool value) {
    if (value) flag(name, true);
  }
  void opt_int(std::string_view name, const std::optional<std::int64_t>& value) {
    if (!value) return;
    key(name);
    append_int(out, *value);
  }
  void opt_json(std::string_view name, const std::optional<zorvik::Json>& value) {
    if (!value) return;
    key(name);
    append_properties(out, *value);
  }
  void close() { out += '}'; }
};

std::optional<std::string> encode_properties(const std::optional<zorvik::Json>& properties) {
  if (!properties) return std::nullopt;
  std::string out;
  append_properties(out, *properties);
  return out;
}

std::optional<zorvik::Json> parse_properties(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = zorvik::parse_json_loose(*text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::size_t next_char_lossy(std::string_view s, std::size_t p, std::uint32_t& cp) {
  if (std::size_t n = zorvik::utf8_seq(s, p, cp); n != 0) return n;
  cp = 0xFFFD;
  return zorvik::utf8_malformed_len(s, p);
}

void append_utf8_lossy(std::string& out, std::string_view text) {
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t run = p;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.data() + p, run - p);
    p = run;
    if (p >= text.size()) break;
    std::uint32_t cp;
    if (std::size_t n = zorvik::utf8_seq(text, p, cp); n != 0) {
      out.append(text.data() + p, n);
      p += n;
    } else {
      out += kReplacementChar;
      p += zorvik::utf8_malformed_len(text, p);
    }
  }
}

void append_json_string(std::string& out, std::string_view text) {
  zorvik::append_json_string_lossy(out, text);
}

void append_json(std::string& out, const FullReportEntry& e) {
  ObjectWriter w(out);
  w.text("kind", e.kind);
  w.text("source", e.source);
  w.text("name", e.name);
  w.text("version", e.version);
  w.text("arch", e.arch);
  w.text("scope", e.scope);
  if (!e.scope_id.empty()) w.text("scope_id", e.scope_id);
  if (!e.scope_label.empty()) w.text("scope_label", e.scope_label);
  w.opt_text("vendor", e.vendor);
  w.opt_text("installed_at", e.installed_at);
  w.true_flag("superseded", e.superseded);
  w.opt_text("purl", e.purl);
  w.opt_text("cpe", e.cpe);
  w.opt_text("license_spdx", e.license_spdx);
  w.opt_text("supplier", e.supplier);
  w.opt_text("registry_subkey", e.registry_subkey);
  if (e.installer) w.flag("installer", *e.installer);
  w.opt_text("product_code", e.product_code);
  w.opt_text("appx_package_full_name", e.appx_package_full_name);
  w.opt_text("appx_package_family_name", e.appx_package_family_name);
  w.opt_text("appx_scope", e.appx_scope);
  w.close();
}

void append_json(std::string& out, const HardwareReportEntry& e) {
  ObjectWriter w(out);
  w.text("kind", e.kind);
  w.text("name", e.name);
  w.text("identifier", e.identifier);
  w.opt_text("vendor", e.vendor);
  w.opt_text("model", e.model);
  w.opt_text("version", e.version);
  w.opt_int("capacity", e.capacity);
  w.opt_json("properties", e.properties);
  w.true_flag("superseded", e.superseded);
  w.close();
}

void append_json(std::string& out, const PolicyReportEntry& e) {
  ObjectWriter w(out);
  w.text("kind", e.kind);
  w.text("source", e.source);
  w.text("scope", e.scope);
  w.text("identifier", e.identifier);
  w.text("name", e.name);
  w.opt_text("category", e.category);
  w.opt_text("value", e.value);
  w.true_flag("enforced", e.enforced);
  w.opt_text("authority", e.authority);
  w.opt_json("properties", e.properties);
  w.true_flag("superseded", e.superseded);
  w.close();
}

FullReportEntry row_to_full_entry(const InventoryRow& row) {
  FullReportEntry e;
  e.kind = row.kind;
  e.source = row.source;
  e.name = row.name;
  e.version = row.version;
  e.arch = row.arch;
  e.scope = row.scope;
  e.scope_id = row.scope_id;
  e.scope_label = row.scope_label;
  e.vendor = row.vendor;
  e.installed_at = row.installed_at;
  e.superseded = row.superseded;
  e.purl = row.purl ? row.purl : purl_for_row(row);
  e.cpe = row.cpe ? row.cpe : cpe_for_row(row);
  e.license_spdx = row.license_spdx;
  e.supplier = row.supplier;
  e.registry_subkey = row.registry_subkey;
  e.installer = row.installer;
  e.product_code = row.product_code;
  e.appx_package_full_name = row.appx_package_full_name;
  e.appx_package_family_name = row.appx_package_family_name;
  e.appx_scope = row.appx_scope;
  return e;
}

HardwareReportEntry HardwareRow::to_report_entry() const {
  return HardwareReportEntry{kind, name, identifier, vendor, model, version, capacity, properties, superseded};
}

PolicyReportEntry PolicyRow::to_report_entry() const {
  return PolicyReportEntry{kind,  source,   scope,     identifier, name,      category,
                           value, enforced, authority, properties, superseded};
}

HardwareInventoryRow hardware_row_to_store(const HardwareRow& row, const TenantStamp& tenant) {
  HardwareInventoryRow s;
  s.kind = row.kind;
  s.name = row.name;
  s.identifier = row.identifier;
  s.vendor = row.vendor;
  s.model = row.model;
  s.version = row.version;
  s.capacity = row.capacity;
  s.properties_json = encode_properties(row.properties);
  s.collected_at = row.collected_at;
  s.device_id = tenant.device_id;
  s.project_id = tenant.project_id;
  s.fleet_id = tenant.fleet_id;
  s.superseded = row.superseded;
  return s;
}

HardwareRow store_to_hardware_row(const HardwareInventoryRow& s) {
  HardwareRow row;
  row.kind = s.kind;
  row.name = s.name;
  row.identifier = s.identifier;
  row.vendor = s.vendor;
  row.model = s.model;
  row.version = s.version;
  row.capacity = s.capacity;
  row.properties = parse_properties(s.properties_json);
  row.collected_at = s.collected_at;
  row.device_id = s.device_id;
  row.project_id = s.project_id;
  row.fleet_id = s.fleet_id;
  row.superseded = s.superseded;
  return row;
}

PolicyInventoryRow policy_row_to_store(const PolicyRow& row, const TenantStamp& tenant) {
  PolicyInventoryRow s;
  s.kind = row.kind;
  s.source = row.source;
  s.scope = row.scope;
  s.identifier = row.identifier;
  s.name = row.name;
  s.category = row.category;
  s.value = row.value;
  s.enforced = row.enforced;
  s.authority = row.authority;
  s.properties_json = encode_properties(row.properties);
  s.collected_at = row.collected_at;
  s.device_id = tenant.device_id;
  s.project_id = tenant.project_id;
  s.fleet_id = tenant.fleet_id;
  s.superseded = row.superseded;
  return s;
}

PolicyRow store_to_policy_row(const PolicyInventoryRow& s) {
  PolicyRow row;
  row.kind = s.kind;
  row.source = s.source;
  row.scope = s.scope;
  row.identifier = s.identifier;
  row.name = s.name;
  row.category = s.category;
  row.value = s.value;
  row.enforced = s.enforced;
  row.authority = s.authority;
  row.properties = parse_properties(s.properties_json);
  row.collected_at = s.collected_at;
  row.device_id = s.device_id;
  row.project_id = s.project_id;
  row.fleet_id = s.fleet_id;
  row.superseded = s.superseded;
  return row;
}

}  // namespace zorvik_agent::inventory
