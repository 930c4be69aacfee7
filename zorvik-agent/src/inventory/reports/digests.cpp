// Canonical inventory digests, digest reports and row identifiers.

#include "inventory/reports/digests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "common/digest.hpp"
#include "common/text.hpp"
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

void line_field(Line& l, const std::string& v) {
  l.field(v);
}
void line_field(Line& l, const std::optional<std::string>& v) {
  l.opt(v);
}
void line_field(Line& l, bool v) {
  l.flag(v);
}
void line_field(Line& l, const std::optional<bool>& v) {
  l.field(v ? std::string_view(*v ? "1" : "0") : std::string_view());
}
void line_field(Line& l, const std::optional<std::int64_t>& v) {
  l.field(v ? std::to_string(*v) : std::string());
}

template <class Row>
void append_line(std::string& out, const Row& row, bool compute = true) {
  Line l{out};
  store::for_each_field(Kind<Row>::digest, [&](const auto& f) {
    using T = std::remove_cvref_t<decltype(row.*f.member)>;
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (compute && f.computed && !(row.*f.member)) return line_field(l, f.computed(row));
    }
    line_field(l, row.*f.member);
  });
  l.superseded(row.superseded);
}

template <class Row>
std::string lines_digest(std::span<const Row> rows, bool compute) {
  Lines lines(rows.size());
  for (const Row& r : rows) {
    lines.begin_line();
    append_line(lines.buffer(), r, compute);
    lines.end_line();
  }
  return lines.digest();
}

}  // namespace

template <class Row>
std::string digest_hex(std::span<const Row> rows) {
  return lines_digest(rows, true);
}

template <class Row>
std::string entries_digest_hex(std::span<const Row> entries) {
  return lines_digest(entries, false);
}

template <class Row>
std::string digest_line(const Row& row) {
  std::string out;
  append_line(out, row);
  return out;
}

// The digest operations of every kind, emitted here for the other libraries.
template <class Kinds>
struct DigestOperations;
template <class... Rows>
struct DigestOperations<std::tuple<Rows...>> {
  static constexpr auto operations = std::tuple{std::tuple{
      static_cast<std::string (*)(std::span<const Rows>)>(&digest_hex<Rows>),
      static_cast<std::string (*)(std::span<const Rows>)>(&entries_digest_hex<Rows>), &digest_line<Rows>}...};
};
template struct DigestOperations<store::RowTypes>;

std::string encode_digest_report(const DigestReport& report) {
  std::string out = "{\"digest\":";
  append_json_string(out, report.digest);
  out += fmt::format(",\"entry_count\":{},\"report_seq\":{},\"collected_at\":", report.entry_count, report.report_seq);
  append_json_string(out, report.collected_at);
  out += '}';
  return out;
}

zorvik::Status enqueue_digest_report(inventory::store::InventoryStore& store, const TenantStamp& tenant,
                                     std::string_view digest_topic, const DigestReport& report) {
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
