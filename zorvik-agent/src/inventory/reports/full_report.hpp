#pragma once
// Full inventory reports of each kind: every row as an entry, packed into chunks of at
// most max_chunk_bytes of JSON (at most 400 entries each). A row whose entry
// alone would not fit a chunk (leaving room for the exclusion marker) is left
// out and summarised in a marker that every chunk of the report carries, so
// the rest of the report still assembles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "inventory/reports/digests.hpp"
#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::store {
class InventoryStore;
}

namespace zorvik_agent::inventory {

inline constexpr std::size_t kMaxEntriesPerChunk = 400;
inline constexpr std::size_t kMaxExcludedSamples = 16;

// A row left out of a report. Texts are cut to 256 characters.
struct ExcludedEntry {
  std::string kind;
  std::optional<std::string> source;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> identifier;
  std::uint64_t bytes = 0;  // JSON size of the entry alone
  bool operator==(const ExcludedEntry&) const = default;
};

struct ExcludedMarker {
  std::uint64_t count = 0;  // rows left out
  std::uint64_t max_chunk_bytes = 0;
  std::vector<ExcludedEntry> entries;  // at most 16, in row order
  bool operator==(const ExcludedMarker&) const = default;
};

template <class Row>
struct ReportChunk {
  std::string report_id;
  std::int64_t report_seq = 0;
  std::int32_t chunk_index = 0;
  std::int32_t chunk_count = 0;
  std::string digest;
  std::vector<Row> entries;
  std::optional<ExcludedMarker> excluded;  // omitted when none
  bool operator==(const ReportChunk&) const = default;
};

// {"report_id","report_seq","chunk_index","chunk_count","digest","entries"[,"excluded"]}
template <class Row>
std::string encode_chunk(const ReportChunk<Row>& chunk);

// The first 256 characters (code points) of `text`.
std::string truncated(std::string_view text);

// JSON size of an empty placeholder chunk carrying `marker` (every kind's
// chunks have the same frame).
std::uint64_t chunk_probe(const std::optional<ExcludedMarker>& marker);

// Room kept in every chunk for the marker: max(M/8 below 32768 else 4096,
// size of a marker with the widest count and no samples).
std::uint64_t marker_reserve(std::uint64_t max_chunk_bytes);

template <class Row>
struct Exclusion {
  std::vector<Row> kept;
  std::vector<ExcludedEntry> excluded;
};
// The rows, each completed as its entry (complete_entry), whose entry
// fits a chunk beside the marker's room, and the samples of the others.
template <class Row>
Exclusion<Row> exclude_oversized(std::vector<Row> rows, std::uint64_t max_chunk_bytes);

// The marker for `excluded` (none when empty): as many samples as fit the
// reserve, at most 16; `count` is the total left out.
std::optional<ExcludedMarker> build_excluded_marker(const std::vector<ExcludedEntry>& excluded, std::uint64_t count,
                                                    std::uint64_t max_chunk_bytes);

// Greedy packing: each chunk takes as many entries (up to 400) as keep its
// JSON within max_chunk_bytes, and at least one. chunk_count is set on all.
template <class Row>
zorvik::Result<std::vector<ReportChunk<Row>>> chunk_entries(std::string_view report_id, std::int64_t report_seq,
                                                            std::string_view digest, const std::vector<Row>& entries,
                                                            std::uint64_t max_chunk_bytes,
                                                            const std::optional<ExcludedMarker>& marker);

// Builds and stages one full report of the kind from the stored rows and,
// when it goes in flight, queues its chunks; records the digest as the last
// reported one. Returns the chunk payloads in order, or none when `rebuild`
// is set and the content equals a report the cloud rejected (nothing staged).
// The caller holds the service's report lock and passes its tenant stamp,
// the kind's full-report topic and its chunk cap (1 to 131072).
template <class Row>
zorvik::Result<std::vector<std::string>> enqueue_full_report(inventory::store::InventoryStore& store,
                                                             const TenantStamp& tenant, std::string_view full_topic,
                                                             std::uint64_t max_chunk_bytes, bool rebuild);

}  // namespace zorvik_agent::inventory
