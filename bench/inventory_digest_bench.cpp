// The software inventory's canonical digest and full-report packing on
// 100,000 rows, beside coreutils doing the plain part of the same work:
// `sha256sum` of the digest's joined lines written to a file, and
// `split -C 131072` of the entries' JSON lines (about 2 KB each). The peers'
// files live in $ZORVIK_BENCH_DIR (default /var/tmp), warmed in the page
// cache before timing, and are removed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "inventory/reports/digests.hpp"
#include "inventory/reports/full_report.hpp"

namespace {

using namespace zorvik_agent::inventory;
namespace fs = std::filesystem;

constexpr int kRows = 100000;
constexpr std::uint64_t kCap = 131072;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "inventory_digest_bench: %s\n", what.c_str());
  std::exit(1);
}

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Rows as the collectors of a large Linux host store them: distribution
// packages (purl with distribution id and arch), language packages, and
// application bundles (purl and a CPE).
InventoryRow make_row(int i, std::size_t pad) {
  static const char* kSources[] = {"dpkg", "pip", "npm", "app_bundle", "brew"};
  InventoryRow r;
  r.kind = "application";
  r.source = kSources[i % 5];
  r.name = r.source == "app_bundle" ? fmt::format("com.vendor{}.Tool{}", i % 97, i) : fmt::format("package-{:06}", i);
  r.version = fmt::format("{}.{}.{}-{}", i % 7, i % 13, i % 101, i % 3);
  r.arch = r.source == "dpkg" ? "amd64" : "";
  r.vendor = i % 3 == 0 ? std::optional<std::string>(fmt::format("Vendor {}", i % 97)) : std::nullopt;
  r.installed_at = "2026-01-01T00:00:00Z";
  r.collected_at = "2026-12-17T00:00:00Z";
  r.tenant.device_id = "bench-device";
  if (pad) r.supplier = std::string(pad, static_cast<char>('a' + i % 26));
  return r;
}

struct Fixture {
  fs::path dir;
  std::vector<InventoryRow> rows;     // the digest's input
  std::vector<InventoryRow> entries;  // the packing's input, about 2 KB each
  fs::path lines_file, entries_file, split_dir;
  std::string digest;
  std::size_t lines_bytes = 0, entries_bytes = 0;

  Fixture() {
    const char* base = std::getenv("ZORVIK_BENCH_DIR");
    dir = fs::path(base ? base : "/var/tmp") / fmt::format("zorvik-inventory-bench-{}", getpid());
    fs::create_directories(dir);
    for (int i = 0; i < kRows; ++i) rows.push_back(make_row(i, 0));
    for (int i = 0; i < kRows; ++i) entries.push_back(entry_of(make_row(i, 1800)));

    // The digest's text, built from the same fields; its SHA-256 must be the digest.
    std::vector<std::string> lines;
    for (const auto& row : rows) {
      InventoryRow e = entry_of(row);
      auto o = [](const std::optional<std::string>& v) { return v.value_or(""); };
      std::vector<std::string> f{e.kind,
                                 e.source,
                                 e.name,
                                 e.arch,
                                 e.version,
                                 o(e.vendor),
                                 o(e.purl),
                                 o(e.cpe),
                                 e.scope,
                                 e.scope_id,
                                 o(e.product_code),
                                 o(e.registry_subkey),
                                 "",
                                 o(e.appx_package_full_name),
                                 o(e.appx_package_family_name),
                                 o(e.appx_scope),
                                 o(e.supplier),
                                 o(e.license_spdx)};
      std::string line;
      for (std::size_t k = 0; k < f.size(); ++k) line += (k ? "\x1f" : "") + f[k];
      lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (std::size_t k = 0; k < lines.size(); ++k) text += (k ? "\n" : "") + lines[k];
    digest = digest_hex(rows);
    if (zorvik::sha256_hex(text) != digest) die("the peer's text does not hash to the digest");
    lines_bytes = text.size();
    lines_file = dir / "lines.txt";
    std::ofstream(lines_file, std::ios::binary) << text;

    std::string json;
    for (const auto& e : entries) {
      append_json(json, e);
      json += '\n';
    }
    entries_bytes = json.size();
    entries_file = dir / "entries.jsonl";
    std::ofstream(entries_file, std::ios::binary) << json;
    split_dir = dir / "split";
    // Warm the page cache.
    run({"/usr/bin/sha256sum", lines_file.string()});
    run({"/usr/bin/sha256sum", entries_file.string()});
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SoftwareDigest(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto d = digest_hex(f.rows);
    if (d != f.digest) return state.SkipWithError("digest changed");
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["text_bytes"] = static_cast<double>(f.lines_bytes);
}
BENCHMARK(BM_SoftwareDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumOfTheLines(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state)
    if (!run({"/usr/bin/sha256sum", f.lines_file.string()})) return state.SkipWithError("sha256sum failed");
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Sha256sumOfTheLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackFullReport(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto packed = chunk_entries("00000000-0000-4000-8000-000000000000", 1, f.digest, f.entries, kCap, std::nullopt);
    if (!packed) return state.SkipWithError("packing failed");
    std::vector<std::string> payloads;
    payloads.reserve(packed->size());
    for (const auto& c : *packed) payloads.push_back(encode_chunk(c));
    chunks = payloads.size();
    benchmark::DoNotOptimize(payloads);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["entry_bytes"] = static_cast<double>(f.entries_bytes);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PackFullReport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitTheEntryLines(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    fs::create_directories(f.split_dir);
    if (!run({"/usr/bin/split", "-C", std::to_string(kCap), "-a", "4", f.entries_file.string(),
              (f.split_dir / "x").string()}))
      return state.SkipWithError("split failed");
    state.PauseTiming();
    fs::remove_all(f.split_dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SplitTheEntryLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
