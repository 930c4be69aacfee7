// Canonical inventory digests, digest reports and row identifiers.

#include "inventory/reports/digests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "inventory/reports/purl.hpp"
#include "inventory/store/inventory_store.hpp"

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

// The lines of all rows, written one after another into one buffer (fewer
// allocations than a string per line), then sorted as views and joined.
class Lines {
 public:
  explicit Lines(std::size_t rows) { spans_.reserve(rows); }
  std::string& buffer() { return buf_; }
  void begin_line() { start_ = buf_.size(); }
  void end_line() { spans_.push_back({start_, buf_.size() - start_}); }

  std::string digest() {
    auto view = [this](const Span& s) { return std::string_view(buf_.data() + s.offset, s.size); };
    std::sort(spans_.begin(), spans_.end(), [&](const Span& a, const Span& b) { return view(a) < view(b); });
    std::string joined;
    joined.reserve(buf_.size() + spans_.size());
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      if (i) joined += '\n';
      joined += view(spans_[i]);
    }
    return zorvik::sha256_hex(joined);
  }

 private:
  struct Span {
    std::size_t offset, size;
  };
  std::string buf_;
  std::vector<Span> spans_;
  std::size_t start_ = 0;
};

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

void hardware_line(std::string& out, const HardwareRow& row) {
  Line l{out};
  l.field(row.kind);
  l.field(row.identifier);
  l.field(row.name);
  l.opt(row.vendor);
  l.opt(row.model);
  l.opt(row.version);
  l.field(row.capacity ? std::to_string(*row.capacity) : std::string());
  l.superseded(row.superseded);
}

void policy_line(std::string& out, const PolicyRow& row) {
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
  Lines lines(rows.size());
  for (const InventoryRow& r : rows) {
    lines.begin_line();
    software_line(lines.buffer(), r, r.purl ? r.purl : purl_for_row(r), r.cpe ? r.cpe : cpe_for_row(r));
    lines.end_line();
  }
  return lines.digest();
}

std::string entries_digest_hex(std::span<const FullReportEntry> entries) {
  Lines lines(entries.size());
  for (const FullReportEntry& e : entries) {
    lines.begin_line();
    software_line(lines.buffer(), e, e.purl, e.cpe);
    lines.end_line();
  }
  return lines.digest();
}

std::string hardware_digest_line(const HardwareRow& row) {
  std::string out;
  hardware_line(out, row);
  return out;
}

std::string policy_digest_line(const PolicyRow& row) {
  std::string out;
  policy_line(out, row);
  return out;
}

std::string hardware_digest_hex(std::span<const HardwareRow> rows) {
  Lines lines(rows.size());
  for (const auto& r : rows) {
    lines.begin_line();
    hardware_line(lines.buffer(), r);
    lines.end_line();
  }
  return lines.digest();
}

std::string policy_digest_hex(std::span<const PolicyRow> rows) {
  Lines lines(rows.size());
  for (const auto& r : rows) {
    lines.begin_line();
    policy_line(lines.buffer(), r);
    lines.end_line();
  }
  return lines.digest();
}

std::string encode_digest_report(const DigestReport& report) {
  std::string out = "{\"digest\":";
  append_json_string(out, report.digest);
  out += fmt::format(",\"entry_count\":{},\"report_seq\":{},\"collected_at\":", report.entry_count, report.report_seq);
  append_json_string(out, report.collected_at);
  out += '}';
  return out;
}

zorvik::Status enqueue_digest_report(inventory::store::InventoryStore& store, const TenantStamp& tenant,
                                     std::string_view digest_topic, ReportKind /*kind*/, const DigestReport& report) {
  // Writing the report cannot fail: text is written with malformed UTF-8 replaced.
  auto id = store.outbox()->outbox_insert(digest_topic, encode_digest_report(report), tenant, std::nullopt, false);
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
