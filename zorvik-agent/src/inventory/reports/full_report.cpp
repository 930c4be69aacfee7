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

// ---- exclusion -------------------------------------------------------------

template <class Row>
struct Prepared {
  std::vector<Row> kept_rows;  // each completed as its entry
  std::vector<std::string> kept_json;
  std::vector<ExcludedEntry> excluded;
};

std::optional<std::string> cut_if_not_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(truncated(s));
}

// A sample member: a text cut unless empty, an optional one cut when present.
template <class Row>
std::optional<std::string> sample(const Row&, std::nullptr_t) {
  return std::nullopt;
}
template <class Row>
std::optional<std::string> sample(const Row& row, std::string Row::*member) {
  return cut_if_not_empty(row.*member);
}
template <class Row>
std::optional<std::string> sample(const Row& row, std::optional<std::string> Row::*member) {
  if (!(row.*member)) return std::nullopt;
  return truncated(*(row.*member));
}

template <class Row>
void note_excluded(const Row& row, std::uint64_t bytes, std::uint64_t m, std::vector<ExcludedEntry>& out) {
  using K = Kind<Row>;
  std::apply(
      [&](const auto&... f) {
        zorvik::log::warn(kTarget, K::texts.excluded_warning,
                          {zorvik::log::Field{f.name, row.*f.member}..., {"max_chunk_bytes", std::to_string(m)}});
      },
      K::excluded_logged);
  out.push_back(ExcludedEntry{truncated(row.kind), sample(row, K::excluded_source), truncated(row.name),
                              sample(row, K::excluded_version), sample(row, K::excluded_identifier), bytes});
}

template <class Row>
Prepared<Row> prepare(std::vector<Row> rows, std::uint64_t max_chunk_bytes) {
  Prepared<Row> p;
  const std::uint64_t reserve = marker_reserve(max_chunk_bytes);
  const std::uint64_t empty_chunk = chunk_probe(std::nullopt);
  p.kept_rows.reserve(rows.size());
  p.kept_json.reserve(rows.size());
  for (Row& row : rows) {
    complete_entry(row);
    std::string json;
    append_json(json, row);
    // The single-entry chunk is the empty one with the entry between the brackets.
    const std::uint64_t single = empty_chunk + json.size();
    if (saturating_add(single, reserve) > max_chunk_bytes) {
      note_excluded(row, json.size(), max_chunk_bytes, p.excluded);
      continue;
    }
    p.kept_rows.push_back(std::move(row));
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

// ---- the worker --------------------------------------------------------------

using inventory::store::InventoryStore;

template <class Row>
zorvik::Result<std::vector<std::string>> run_worker(InventoryStore& store, const TenantStamp& tenant,
                                                    std::string_view topic, std::uint64_t max_chunk_bytes,
                                                    bool rebuild) {
  using K = Kind<Row>;
  const std::string kind_text(K::texts.name);
  auto rows = store.list_rows<Row>();
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto prepared = prepare(std::move(*rows), max_chunk_bytes);
  if (!prepared.excluded.empty())
    zorvik::log::warn(kTarget, K::texts.excluded_summary, {{"excluded", std::to_string(prepared.excluded.size())}});
  auto marker = build_excluded_marker(prepared.excluded, prepared.excluded.size(), max_chunk_bytes);
  const std::string digest = entries_digest_hex(prepared.kept_rows);

  if (rebuild) {
    auto rejected = store.rejected_digests(kind_text);
    if (!rejected) return std::unexpected(std::move(rejected.error()));
    if (std::find(rejected->begin(), rejected->end(), digest) != rejected->end()) {
      zorvik::log::info(kTarget, "rejected content unchanged — not resubmitting (W8 review-4 item 5)",
                        {{"kind", kind_text}});
      return std::vector<std::string>{};
    }
  }

  auto reservation = store.reserve_report_seq<Row>(digest, tenant);
  if (!reservation) return std::unexpected(std::move(reservation.error()));

  // Writing entries cannot fail (malformed UTF-8 is replaced), so the chunks
  // are written straight from the packing.
  auto ranges = pack(reservation->report_id, reservation->report_seq, digest, prepared.kept_json, prepared.kept_rows,
                     max_chunk_bytes, marker, K::texts.warn_single);
  auto payloads =
      payloads_of(reservation->report_id, reservation->report_seq, digest, prepared.kept_json, ranges, marker);

  auto staged =
      store.stage_report(kind_text, topic, reservation->report_id, reservation->report_seq, digest, payloads, tenant);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (staged->in_flight) {
    if (auto s = store.publish_chunks(kind_text, reservation->report_id); !s)
      return std::unexpected(std::move(s.error()));
  }

  auto meta = store.load_meta<Row>();
  if (!meta) return std::unexpected(std::move(meta.error()));
  meta->last_reported_digest = digest;
  if (auto s = store.upsert_meta<Row>(*meta); !s) return std::unexpected(std::move(s.error()));
  return payloads;
}

}  // namespace

template <class Row>
std::string encode_chunk(const ReportChunk<Row>& c) {
  std::string out = chunk_head(c.report_id, c.report_seq, c.chunk_index, c.chunk_count, c.digest);
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    if (i) out += ',';
    append_json(out, c.entries[i]);
  }
  out += chunk_tail(c.excluded);
  return out;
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

std::uint64_t chunk_probe(const std::optional<ExcludedMarker>& marker) {
  return chunk_head(kPlaceholderId, 0, 0, 1, kPlaceholderDigest).size() + chunk_tail(marker).size();
}

std::uint64_t marker_reserve(std::uint64_t max_chunk_bytes) {
  const std::uint64_t floor = max_chunk_bytes < 32768 ? max_chunk_bytes / 8 : 4096;
  const std::uint64_t with =
      chunk_probe(ExcludedMarker{std::numeric_limits<std::uint64_t>::max(), max_chunk_bytes, {}});
  const std::uint64_t without = chunk_probe(std::nullopt);
  const std::uint64_t overhead = with > without ? with - without : 0;
  return std::max(floor, overhead);
}

template <class Row>
Exclusion<Row> exclude_oversized(std::vector<Row> rows, std::uint64_t max_chunk_bytes) {
  auto p = prepare(std::move(rows), max_chunk_bytes);
  return {std::move(p.kept_rows), std::move(p.excluded)};
}

std::optional<ExcludedMarker> build_excluded_marker(const std::vector<ExcludedEntry>& excluded, std::uint64_t count,
                                                    std::uint64_t max_chunk_bytes) {
  if (excluded.empty()) return std::nullopt;
  const std::uint64_t base = chunk_probe(std::nullopt);
  const std::uint64_t budget = marker_reserve(max_chunk_bytes);
  auto over_budget = [&](const ExcludedMarker& m) {
    const std::uint64_t size = chunk_probe(m);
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

template <class Row>
zorvik::Result<std::vector<ReportChunk<Row>>> chunk_entries(std::string_view report_id, std::int64_t report_seq,
                                                            std::string_view digest, const std::vector<Row>& entries,
                                                            std::uint64_t max_chunk_bytes,
                                                            const std::optional<ExcludedMarker>& marker) {
  return chunks_of(report_id, report_seq, digest, entries, max_chunk_bytes, marker, Kind<Row>::texts.warn_single);
}

template <class Row>
zorvik::Result<std::vector<std::string>> enqueue_full_report(InventoryStore& store, const TenantStamp& tenant,
                                                             std::string_view full_topic, std::uint64_t max_chunk_bytes,
                                                             bool rebuild) {
  return run_worker<Row>(store, tenant, full_topic, max_chunk_bytes, rebuild);
}

// The report operations of every kind, emitted here for the other libraries.
template <class Kinds>
struct ReportOperations;
template <class... Rows>
struct ReportOperations<std::tuple<Rows...>> {
  static constexpr auto operations = std::tuple{
      std::tuple{&encode_chunk<Rows>, &exclude_oversized<Rows>, &chunk_entries<Rows>, &enqueue_full_report<Rows>}...};
};
template struct ReportOperations<store::RowTypes>;

}  // namespace zorvik_agent::inventory
