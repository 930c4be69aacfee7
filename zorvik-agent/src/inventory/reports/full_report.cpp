// Full inventory reports: exclusion of oversized rows, the exclusion marker,
// packing entries into chunks and staging the report.
//
// Every entry is written to JSON once; chunk sizes are then computed from the
// entries' lengths (a chunk is its head, the entries joined with commas and
// its tail), which gives the same sizes as writing each candidate chunk.

#include "inventory/reports/full_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/log.hpp"
#include "inventory/reports/utf8.hpp"
#include "inventory/store/inventory_store.hpp"

namespace zorvik_agent::inventory {

namespace {

constexpr const char* kTarget = "zorvik_agent::inventory::report";
constexpr std::string_view kPlaceholderId = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kPlaceholderDigest = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::size_t kCutChars = 256;

std::atomic<bool> g_warned_marker_never_fits{false};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void append_marker(std::string& out, const ExcludedMarker& m) {
  out += fmt::format("{{\"count\":{},\"max_chunk_bytes\":{},\"entries\":[", m.count, m.max_chunk_bytes);
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const ExcludedEntry& e = m.entries[i];
    if (i) out += ',';
    out += "{\"kind\":";
    append_json_string(out, e.kind);
    if (e.source) {
      out += ",\"source\":";
      append_json_string(out, *e.source);
    }
    out += ",\"name\":";
    append_json_string(out, e.name);
    if (e.version) {
      out += ",\"version\":";
      append_json_string(out, *e.version);
    }
    if (e.identifier) {
      out += ",\"identifier\":";
      append_json_string(out, *e.identifier);
    }
    out += fmt::format(",\"bytes\":{}}}", e.bytes);
  }
  out += "]}";
}

// `{"report_id":…,…,"entries":[`
std::string chunk_head(std::string_view report_id, std::int64_t report_seq, std::int64_t chunk_index,
                       std::int64_t chunk_count, std::string_view digest) {
  std::string out = "{\"report_id\":";
  append_json_string(out, report_id);
  out += fmt::format(",\"report_seq\":{},\"chunk_index\":{},\"chunk_count\":{},\"digest\":", report_seq, chunk_index,
                     chunk_count);
  append_json_string(out, digest);
  out += ",\"entries\":[";
  return out;
}

// `]` and the marker member, closing the chunk.
std::string chunk_tail(const std::optional<ExcludedMarker>& marker) {
  std::string out = "]";
  if (marker) {
    out += ",\"excluded\":";
    append_marker(out, *marker);
  }
  out += '}';
  return out;
}

std::uint64_t placeholder_size(const std::optional<ExcludedMarker>& marker) {
  return chunk_head(kPlaceholderId, 0, 0, 1, kPlaceholderDigest).size() + chunk_tail(marker).size();
}

template <class Entry>
std::string encode_any(const ReportChunk<Entry>& c) {
  std::string out = chunk_head(c.report_id, c.report_seq, c.chunk_index, c.chunk_count, c.digest);
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    if (i) out += ',';
    append_json(out, c.entries[i]);
  }
  out += chunk_tail(c.excluded);
  return out;
}

// ---- exclusion -------------------------------------------------------------

template <class Row, class Entry>
struct Prepared {
  std::vector<Row> kept_rows;
  std::vector<Entry> kept_entries;
  std::vector<std::string> kept_json;
  std::vector<ExcludedEntry> excluded;
};

FullReportEntry entry_of(const InventoryRow& r) {
  return row_to_full_entry(r);
}
HardwareReportEntry entry_of(const HardwareRow& r) {
  return r.to_report_entry();
}
PolicyReportEntry entry_of(const PolicyRow& r) {
  return r.to_report_entry();
}

std::optional<std::string> cut_if_not_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(truncated(s));
}

void note_excluded(const FullReportEntry& e, std::uint64_t bytes, std::uint64_t m, std::vector<ExcludedEntry>& out) {
  zorvik::log::warn(kTarget,
                    "inventory entry alone exceeds the chunk cap; excluding it from this report so the remaining "
                    "entries can still be delivered and assembled (W8 item 13)",
                    {{"kind", e.kind},
                     {"source", e.source},
                     {"name", e.name},
                     {"version", e.version},
                     {"max_chunk_bytes", std::to_string(m)}});
  out.push_back(ExcludedEntry{truncated(e.kind), cut_if_not_empty(e.source), truncated(e.name),
                              cut_if_not_empty(e.version), std::nullopt, bytes});
}

void note_excluded(const HardwareReportEntry& e, std::uint64_t bytes, std::uint64_t m,
                   std::vector<ExcludedEntry>& out) {
  zorvik::log::warn(
      kTarget,
      "hardware inventory entry alone exceeds the chunk cap; excluding it from this report (W8 review-4 item 5)",
      {{"kind", e.kind}, {"name", e.name}, {"identifier", e.identifier}, {"max_chunk_bytes", std::to_string(m)}});
  std::optional<std::string> version;
  if (e.version) version = truncated(*e.version);
  out.push_back(ExcludedEntry{truncated(e.kind), std::nullopt, truncated(e.name), std::move(version),
                              cut_if_not_empty(e.identifier), bytes});
}

void note_excluded(const PolicyReportEntry& e, std::uint64_t bytes, std::uint64_t m, std::vector<ExcludedEntry>& out) {
  zorvik::log::warn(
      kTarget, "policy inventory entry alone exceeds the chunk cap; excluding it from this report (W8 review-4 item 5)",
      {{"kind", e.kind},
       {"source", e.source},
       {"name", e.name},
       {"identifier", e.identifier},
       {"max_chunk_bytes", std::to_string(m)}});
  out.push_back(ExcludedEntry{truncated(e.kind), cut_if_not_empty(e.source), truncated(e.name), std::nullopt,
                              cut_if_not_empty(e.identifier), bytes});
}

template <class Row>
auto prepare(std::vector<Row> rows, std::uint64_t max_chunk_bytes, ChunkProbe probe) {
  using Entry = decltype(entry_of(std::declval<const Row&>()));
  Prepared<Row, Entry> p;
  const std::uint64_t reserve = marker_reserve(max_chunk_bytes, probe);
  const std::uint64_t empty_chunk = probe(std::nullopt);
  p.kept_rows.reserve(rows.size());
  p.kept_entries.reserve(rows.size());
  p.kept_json.reserve(rows.size());
  for (Row& row : rows) {
    Entry entry = entry_of(row);
    std::string json;
    append_json(json, entry);
    // The single-entry chunk is the empty one with the entry between the brackets.
    const std::uint64_t single = empty_chunk + json.size();
    if (saturating_add(single, reserve) > max_chunk_bytes) {
      note_excluded(entry, json.size(), max_chunk_bytes, p.excluded);
      continue;
    }
    p.kept_rows.push_back(std::move(row));
    p.kept_entries.push_back(std::move(entry));
    p.kept_json.push_back(std::move(json));
  }
  return p;
}

// ---- packing ---------------------------------------------------------------

struct Range {
  std::size_t begin, end;
};

// Splits the written entries into chunk ranges: each takes as many entries
// (at most 400) as keep the chunk, measured with chunk_count 0, within the
// cap, and at least one. `warn_single` logs a lone entry over the cap.
template <class Entry>
std::vector<Range> pack(std::string_view report_id, std::int64_t report_seq, std::string_view digest,
                        const std::vector<std::string>& json, const std::vector<Entry>& entries,
                        std::uint64_t max_chunk_bytes, const std::optional<ExcludedMarker>& marker, bool warn_single) {
  std::vector<Range> ranges;
  const std::size_t n = json.size();
  if (n == 0) {
    ranges.push_back({0, 0});
    return ranges;
  }
  std::vector<std::uint64_t> prefix(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + json[i].size();
  const std::uint64_t tail = chunk_tail(marker).size();
  std::size_t start = 0;
  while (start < n) {
    const std::uint64_t fixed =
        chunk_head(report_id, report_seq, static_cast<std::int64_t>(ranges.size()), 0, digest).size() + tail;
    auto size_of = [&](std::size_t end) { return fixed + (prefix[end] - prefix[start]) + (end - start - 1); };
    std::size_t end = std::min(n, start + kMaxEntriesPerChunk);
    while (end - start > 1 && size_of(end) > max_chunk_bytes) --end;
    if (warn_single && end - start == 1 && size_of(end) > max_chunk_bytes) {
      zorvik::log::warn(kTarget,
                        "inventory entry alone exceeds the chunk cap; this chunk will be rejected by the transport and "
                        "the report will never assemble. Raise security.max_payload_bytes (see MAX_CHUNK_BYTES).",
                        {{"chunk_index", std::to_string(ranges.size())},
                         {"size", std::to_string(size_of(end))},
                         {"max_chunk_bytes", std::to_string(max_chunk_bytes)},
                         {"entry_kind", entries[start].kind},
                         {"entry_name", entries[start].name}});
    }
    ranges.push_back({start, end});
    start = end;
  }
  return ranges;
}

template <class Entry>
std::vector<ReportChunk<Entry>> chunks_of(std::string_view report_id, std::int64_t report_seq, std::string_view digest,
                                          const std::vector<Entry>& entries, std::uint64_t max_chunk_bytes,
                                          const std::optional<ExcludedMarker>& marker, bool warn_single) {
  std::vector<std::string> json(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) append_json(json[i], entries[i]);
  auto ranges = pack(report_id, report_seq, digest, json, entries, max_chunk_bytes, marker, warn_single);
  std::vector<ReportChunk<Entry>> chunks;
  chunks.reserve(ranges.size());
  for (const Range& r : ranges) {
    ReportChunk<Entry> c;
    c.report_id = report_id;
    c.report_seq = report_seq;
    c.chunk_index = static_cast<std::int32_t>(chunks.size());
    c.chunk_count = static_cast<std::int32_t>(ranges.size());
    c.digest = digest;
    c.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(r.begin),
                     entries.begin() + static_cast<std::ptrdiff_t>(r.end));
    c.excluded = marker;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// The payloads of the packed chunks, written from the entries' JSON.
std::vector<std::string> payloads_of(std::string_view report_id, std::int64_t report_seq, std::string_view digest,
                                     const std::vector<std::string>& json, const std::vector<Range>& ranges,
                                     const std::optional<ExcludedMarker>& marker) {
  const std::string tail = chunk_tail(marker);
  std::vector<std::string> out;
  out.reserve(ranges.size());
  for (const Range& r : ranges) {
    std::string p = chunk_head(report_id, report_seq, static_cast<std::int64_t>(out.size()),
                               static_cast<std::int64_t>(ranges.size()), digest);
    std::size_t total = p.size() + tail.size() + (r.end - r.begin);
    for (std::size_t i = r.begin; i < r.end; ++i) total += json[i].size();
    p.reserve(total);
    for (std::size_t i = r.begin; i < r.end; ++i) {
      if (i != r.begin) p += ',';
      p += json[i];
    }
    p += tail;
    out.push_back(std::move(p));
  }
  return out;
}

// ---- the workers -----------------------------------------------------------

using inventory::store::InventoryStore;

struct SoftwareKind {
  static constexpr ReportKind kind = ReportKind::software;
  static constexpr bool warn_single = true;
  static constexpr const char* excluded_warning = "inventory full report excluded oversized entries";
  static zorvik::Result<std::vector<InventoryRow>> list(InventoryStore& s) { return s.list_inventory_rows(); }
  static std::uint64_t probe(const std::optional<ExcludedMarker>& m) { return software_chunk_probe(m); }
  template <class P>
  static std::string digest(const P& p) {
    return entries_digest_hex(p.kept_entries);
  }
  static auto reserve(InventoryStore& s, std::string_view d, const TenantStamp& t) {
    return s.reserve_inventory_report_seq(d, t);
  }
  static auto load_meta(InventoryStore& s) { return s.load_inventory_meta(); }
  static auto upsert_meta(InventoryStore& s, const inventory::store::InventoryMeta& m) {
    return s.upsert_inventory_meta(m);
  }
};

struct HardwareKind {
  static constexpr ReportKind kind = ReportKind::hardware;
  static constexpr bool warn_single = false;
  static constexpr const char* excluded_warning = "hardware full report excluded oversized entries";
  static zorvik::Result<std::vector<HardwareRow>> list(InventoryStore& s) {
    auto stored = s.list_hw_inventory_rows();
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::vector<HardwareRow> rows;
    rows.reserve(stored->size());
    for (const auto& r : *stored) rows.push_back(store_to_hardware_row(r));
    return rows;
  }
  static std::uint64_t probe(const std::optional<ExcludedMarker>& m) { return hardware_chunk_probe(m); }
  template <class P>
  static std::string digest(const P& p) {
    return hardware_digest_hex(p.kept_rows);
  }
  static auto reserve(InventoryStore& s, std::string_view d, const TenantStamp& t) {
    return s.reserve_hw_inventory_report_seq(d, t);
  }
  static auto load_meta(InventoryStore& s) { return s.load_hw_inventory_meta(); }
  static auto upsert_meta(InventoryStore& s, const inventory::store::InventoryMeta& m) {
    return s.upsert_hw_inventory_meta(m);
  }
};

struct PolicyKind {
  static constexpr ReportKind kind = ReportKind::policy;
  static constexpr bool warn_single = false;
  static constexpr const char* excluded_warning = "policy full report excluded oversized entries";
  static zorvik::Result<std::vector<PolicyRow>> list(InventoryStore& s) {
    auto stored = s.list_policy_inventory_rows();
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::vector<PolicyRow> rows;
    rows.reserve(stored->size());
    for (const auto& r : *stored) rows.push_back(store_to_policy_row(r));
    return rows;
  }
  static std::uint64_t probe(const std::optional<ExcludedMarker>& m) { return policy_chunk_probe(m); }
  template <class P>
  static std::string digest(const P& p) {
    return policy_digest_hex(p.kept_rows);
  }
  static auto reserve(InventoryStore& s, std::string_view d, const TenantStamp& t) {
    return s.reserve_policy_inventory_report_seq(d, t);
  }
  static auto load_meta(InventoryStore& s) { return s.load_policy_inventory_meta(); }
  static auto upsert_meta(InventoryStore& s, const inventory::store::InventoryMeta& m) {
    return s.upsert_policy_inventory_meta(m);
  }
};

template <class K>
zorvik::Result<std::vector<std::string>> run_worker(InventoryStore& store, const TenantStamp& tenant,
                                                    std::string_view topic, std::uint64_t max_chunk_bytes,
                                                    bool rebuild) {
  const std::string kind_text(report_kind_text(K::kind));
  auto rows = K::list(store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto prepared = prepare(std::move(*rows), max_chunk_bytes, &K::probe);
  if (!prepared.excluded.empty())
    zorvik::log::warn(kTarget, K::excluded_warning, {{"excluded", std::to_string(prepared.excluded.size())}});
  auto marker = build_excluded_marker(prepared.excluded, prepared.excluded.size(), max_chunk_bytes, &K::probe);
  const std::string digest = K::digest(prepared);

  if (rebuild) {
    auto rejected = store.rejected_digests(kind_text);
    if (!rejected) return std::unexpected(std::move(rejected.error()));
    if (std::find(rejected->begin(), rejected->end(), digest) != rejected->end()) {
      zorvik::log::info(kTarget, "rejected content unchanged — not resubmitting (W8 review-4 item 5)",
                        {{"kind", kind_text}});
      return std::vector<std::string>{};
    }
  }

  auto reservation = K::reserve(store, digest, tenant);
  if (!reservation) return std::unexpected(std::move(reservation.error()));

  // Writing entries cannot fail (malformed UTF-8 is replaced), so the chunks
  // are written straight from the packing.
  auto ranges = pack(reservation->report_id, reservation->report_seq, digest, prepared.kept_json, prepared.kept_entries,
                     max_chunk_bytes, marker, K::warn_single);
  auto payloads =
      payloads_of(reservation->report_id, reservation->report_seq, digest, prepared.kept_json, ranges, marker);

  auto staged =
      store.stage_report(kind_text, topic, reservation->report_id, reservation->report_seq, digest, payloads, tenant);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (staged->in_flight) {
    if (auto s = store.publish_chunks(kind_text, reservation->report_id); !s)
      return std::unexpected(std::move(s.error()));
  }

  auto meta = K::load_meta(store);
  if (!meta) return std::unexpected(std::move(meta.error()));
  meta->last_reported_digest = digest;
  if (auto s = K::upsert_meta(store, *meta); !s) return std::unexpected(std::move(s.error()));
  return payloads;
}

}  // namespace

std::string encode_chunk(const FullReportChunk& chunk) {
  return encode_any(chunk);
}
std::string encode_chunk(const HardwareFullChunk& chunk) {
  return encode_any(chunk);
}
std::string encode_chunk(const PolicyFullChunk& chunk) {
  return encode_any(chunk);
}

std::string truncated(std::string_view text) {
  std::size_t p = 0;
  for (std::size_t chars = 0; p < text.size(); ++chars) {
    if (chars == kCutChars) return std::string(text.substr(0, p));
    std::uint32_t cp;
    p += next_char_lossy(text, p, cp);
  }
  return std::string(text);
}

std::uint64_t software_chunk_probe(const std::optional<ExcludedMarker>& marker) {
  return placeholder_size(marker);
}
std::uint64_t hardware_chunk_probe(const std::optional<ExcludedMarker>& marker) {
  return placeholder_size(marker);
}
std::uint64_t policy_chunk_probe(const std::optional<ExcludedMarker>& marker) {
  return placeholder_size(marker);
}

std::uint64_t marker_reserve(std::uint64_t max_chunk_bytes, ChunkProbe probe) {
  const std::uint64_t floor = max_chunk_bytes < 32768 ? max_chunk_bytes / 8 : 4096;
  const std::uint64_t with = probe(ExcludedMarker{std::numeric_limits<std::uint64_t>::max(), max_chunk_bytes, {}});
  const std::uint64_t without = probe(std::nullopt);
  const std::uint64_t overhead = with > without ? with - without : 0;
  return std::max(floor, overhead);
}

Exclusion<InventoryRow> exclude_oversized_rows(std::vector<InventoryRow> rows, std::uint64_t max_chunk_bytes) {
  auto p = prepare(std::move(rows), max_chunk_bytes, &software_chunk_probe);
  return {std::move(p.kept_rows), std::move(p.excluded)};
}

Exclusion<HardwareRow> exclude_oversized_hardware_rows(std::vector<HardwareRow> rows, std::uint64_t max_chunk_bytes) {
  auto p = prepare(std::move(rows), max_chunk_bytes, &hardware_chunk_probe);
  return {std::move(p.kept_rows), std::move(p.excluded)};
}

Exclusion<PolicyRow> exclude_oversized_policy_rows(std::vector<PolicyRow> rows, std::uint64_t max_chunk_bytes) {
  auto p = prepare(std::move(rows), max_chunk_bytes, &policy_chunk_probe);
  return {std::move(p.kept_rows), std::move(p.excluded)};
}

std::optional<ExcludedMarker> build_excluded_marker(const std::vector<ExcludedEntry>& excluded, std::uint64_t count,
                                                    std::uint64_t max_chunk_bytes, ChunkProbe probe) {
  if (excluded.empty()) return std::nullopt;
  const std::uint64_t base = probe(std::nullopt);
  const std::uint64_t budget = marker_reserve(max_chunk_bytes, probe);
  auto over_budget = [&](const ExcludedMarker& m) {
    const std::uint64_t size = probe(m);
    return (size > base ? size - base : 0) > budget;
  };
  ExcludedMarker marker{count, max_chunk_bytes, {}};
  for (std::size_t i = 0; i < excluded.size() && i < kMaxExcludedSamples; ++i) {
    marker.entries.push_back(excluded[i]);
    if (over_budget(marker)) {
      marker.entries.pop_back();
      break;
    }
  }
  if (over_budget(marker)) {
    if (!g_warned_marker_never_fits.exchange(true))
      zorvik::log::error(kTarget,
                         "exclusion marker cannot fit max_chunk_bytes even with zero sample entries; omitting the "
                         "marker entirely rather than shipping an over-cap chunk",
                         {{"max_chunk_bytes", std::to_string(max_chunk_bytes)}});
    return std::nullopt;
  }
  return marker;
}

zorvik::Result<std::vector<FullReportChunk>> chunk_software_entries(std::string_view report_id, std::int64_t report_seq,
                                                                    std::string_view digest,
                                                                    const std::vector<FullReportEntry>& entries,
                                                                    std::uint64_t max_chunk_bytes,
                                                                    const std::optional<ExcludedMarker>& marker) {
  return chunks_of(report_id, report_seq, digest, entries, max_chunk_bytes, marker, true);
}

zorvik::Result<std::vector<HardwareFullChunk>> chunk_hardware_entries(std::string_view report_id,
                                                                      std::int64_t report_seq, std::string_view digest,
                                                                      const std::vector<HardwareReportEntry>& entries,
                                                                      std::uint64_t max_chunk_bytes,
                                                                      const std::optional<ExcludedMarker>& marker) {
  return chunks_of(report_id, report_seq, digest, entries, max_chunk_bytes, marker, false);
}

zorvik::Result<std::vector<PolicyFullChunk>> chunk_policy_entries(std::string_view report_id, std::int64_t report_seq,
                                                                  std::string_view digest,
                                                                  const std::vector<PolicyReportEntry>& entries,
                                                                  std::uint64_t max_chunk_bytes,
                                                                  const std::optional<ExcludedMarker>& marker) {
  return chunks_of(report_id, report_seq, digest, entries, max_chunk_bytes, marker, false);
}

zorvik::Result<std::vector<std::string>> enqueue_full_report_impl(InventoryStore& store, const TenantStamp& tenant,
                                                                  std::string_view full_topic,
                                                                  std::uint64_t max_chunk_bytes, bool rebuild) {
  return run_worker<SoftwareKind>(store, tenant, full_topic, max_chunk_bytes, rebuild);
}

zorvik::Result<std::vector<std::string>> enqueue_hw_full_report_impl(InventoryStore& store, const TenantStamp& tenant,
                                                                     std::string_view hw_full_topic,
                                                                     std::uint64_t max_chunk_bytes, bool rebuild) {
  return run_worker<HardwareKind>(store, tenant, hw_full_topic, max_chunk_bytes, rebuild);
}

zorvik::Result<std::vector<std::string>> enqueue_policy_full_report_impl(InventoryStore& store,
                                                                         const TenantStamp& tenant,
                                                                         std::string_view policy_full_topic,
                                                                         std::uint64_t max_chunk_bytes, bool rebuild) {
  return run_worker<PolicyKind>(store, tenant, policy_full_topic, max_chunk_bytes, rebuild);
}

}  // namespace zorvik_agent::inventory
