// Canonical inventory digests, digest reports and row identifiers.

#include "inventory/reports/digests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "inventory/reports/purl.hpp"
#include "ota/state/state_store.hpp"

namespace zorvik_agent::inventory {

namespace {

constexpr char kSep = '\x1f';

struct Line {
  std::string& out;
  bool first = true;
  void field(std::string_view v) {
    if (!first) out += kSep;
    first = false;
    append_utf8_lossy(out, v);
  }
  void opt(const std::optional<std::string>& v) { field(v ? std::string_view(*v) : std::string_view()); }
  void flag(bool v) { field(v ? "1" : "0"); }
  void superseded(bool v) {
    if (v) {
      out += kSep;
      out += '1';
    }
  }
};

std::string digest_of_lines(std::vector<std::string>& lines) {
  std::sort(lines.begin(), lines.end());
  std::size_t total = lines.empty() ? 0 : lines.size() - 1;
  for (const auto& l : lines) total += l.size();
  std::string joined;
  joined.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return zorvik::sha256_hex(joined);
}

// Rows and entries name these fields alike.
template <class T>
void software_line(std::string& out, const T& row, const std::optional<std::string>& purl,
                   const std::optional<std::string>& cpe) {
  Line l{out};
  l.field(row.kind);
  l.field(row.source);
  l.field(row.name);
  l.field(row.arch);
  l.field(row.version);
  l.opt(row.vendor);
  l.opt(purl);
  l.opt(cpe);
  l.field(row.scope);
  l.field(row.scope_id);
  l.opt(row.product_code);
  l.opt(row.registry_subkey);
  l.field(row.installer ? std::string_view(*row.installer ? "1" : "0") : std::string_view());
  l.opt(row.appx_package_full_name);
  l.opt(row.appx_package_family_name);
  l.opt(row.appx_scope);
  l.opt(row.supplier);
  l.opt(row.license_spdx);
  l.superseded(row.superseded);
}

}  // namespace

std::string_view report_kind_text(ReportKind kind) {
  switch (kind) {
    case ReportKind::software:
      return "software";
    case ReportKind::hardware:
      return "hardware";
    case ReportKind::policy:
      return "policy";
  }
  return "software";
}

std::string canonical_digest_hex(std::span<const InventoryRow> rows) {
  std::vector<std::string> lines(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const InventoryRow& r = rows[i];
    software_line(lines[i], r, r.purl ? r.purl : purl_for_row(r), r.cpe ? r.cpe : cpe_for_row(r));
  }
  return digest_of_lines(lines);
}

std::string entries_digest_hex(std::span<const FullReportEntry> entries) {
  std::vector<std::string> lines(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) software_line(lines[i], entries[i], entries[i].purl, entries[i].cpe);
  return digest_of_lines(lines);
}

std::string hardware_digest_line(const HardwareRow& row) {
  std::string out;
  Line l{out};
  l.field(row.kind);
  l.field(row.identifier);
  l.field(row.name);
  l.opt(row.vendor);
  l.opt(row.model);
  l.opt(row.version);
  l.field(row.capacity ? std::to_string(*row.capacity) : std::string());
  l.superseded(row.superseded);
  return out;
}

std::string policy_digest_line(const PolicyRow& row) {
  std::string out;
  Line l{out};
  l.field(row.kind);
  l.field(row.source);
  l.field(row.scope);
  l.field(row.identifier);
  l.field(row.name);
  l.opt(row.category);
  l.opt(row.value);
  l.flag(row.enforced);
  l.opt(row.authority);
  l.superseded(row.superseded);
  return out;
}

std::string hardware_digest_hex(std::span<const HardwareRow> rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& r : rows) lines.push_back(hardware_digest_line(r));
  return digest_of_lines(lines);
}

std::string policy_digest_hex(std::span<const PolicyRow> rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& r : rows) lines.push_back(policy_digest_line(r));
  return digest_of_lines(lines);
}

std::string encode_digest_report(const DigestReport& report) {
  std::string out = "{\"digest\":";
  append_json_string(out, report.digest);
  out += fmt::format(",\"entry_count\":{},\"report_seq\":{},\"collected_at\":", report.entry_count, report.report_seq);
  append_json_string(out, report.collected_at);
  out += '}';
  return out;
}

zorvik::Status enqueue_digest_report(ota::store::OtaStateStore& store, const TenantStamp& tenant,
                                     std::string_view digest_topic, ReportKind /*kind*/, const DigestReport& report) {
  // Writing the report cannot fail: text is written with malformed UTF-8 replaced.
  auto id = store.outbox_insert(digest_topic, encode_digest_report(report), tenant, std::nullopt, false);
  if (!id) return std::unexpected(std::move(id.error()));
  return {};
}

std::string normalize_identifier(std::optional<std::string_view> explicit_value, std::string_view base,
                                 std::optional<std::string_view> detail) {
  if (explicit_value) {
    std::string_view t = zorvik::trim(*explicit_value);
    if (!t.empty()) return std::string(t);
  }
  if (detail) {
    std::string_view t = zorvik::trim(*detail);
    if (!t.empty()) return fmt::format("{}/{}", base, t);
  }
  return std::string(base);
}

}  // namespace zorvik_agent::inventory
