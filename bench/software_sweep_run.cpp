// The agent's side of software_sweep.sh: one full software sweep, every entry
// of the agent's collector table once and in order, over a real state.db,
// with the fixed system folders under a fixture host root, the macOS tools
// from a tool folder and the home folder and search path of the environment.
//
// Usage: software_sweep_run [-v] <state dir> <host root> <tool folder> [expected rows]
// The expected-rows file holds lines "<entry> <source> <rows>" (as the tree
// generator writes them); an entry the table does not hold is not checked.
// Exits 1 when an entry fails or a source stored fewer rows than expected.
// With -v it prints each entry's time and the stored rows per source.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "inventory/collectors/lang_scan.hpp"
#include "inventory/host_paths.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/sweeps/collector_table.hpp"
#include "outbox/outbox.hpp"
#include "platform/linux/host_tools.hpp"
#include "store/database.hpp"

namespace {

namespace fs = std::filesystem;
namespace inv = zorvik_agent::inventory;
namespace store = zorvik_agent::inventory::store;
using Clock = std::chrono::steady_clock;

struct Expected {
  std::string entry;
  std::string source;
  std::size_t rows = 0;
};

std::vector<Expected> read_expected(const fs::path& path) {
  std::vector<Expected> out;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "software_sweep_run: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  Expected e;
  while (in >> e.entry >> e.source >> e.rows) out.push_back(e);
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  bool verbose = false;
  if (!args.empty() && args.front() == "-v") {
    verbose = true;
    args.erase(args.begin());
  }
  if (args.size() != 3 && args.size() != 4) {
    std::fprintf(stderr, "usage: software_sweep_run [-v] <state dir> <host root> <tool folder> [expected rows]\n");
    return 2;
  }
  const fs::path state_dir = fs::absolute(args[0]);
  const fs::path host_root = fs::absolute(args[1]);
  const std::vector<Expected> expected = args.size() == 4 ? read_expected(fs::path(args[3])) : std::vector<Expected>{};

  // The collectors read the fixed folders under the host root; the macOS
  // tools come from the tool folder and answer from the same root.
  inv::set_host_root_for_test(host_root);
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(fs::absolute(args[2]));
  ::setenv("ZORVIK_STANDIN_HOST_ROOT", host_root.c_str(), 1);

  const auto start = Clock::now();
  auto opened = zorvik_agent::store::Database::open(state_dir / "state.db");
  if (!opened) {
    std::fprintf(stderr, "open state.db: %s\n", opened.error().render().c_str());
    return 1;
  }
  store::InventoryStore db(std::make_shared<zorvik_agent::outbox::Outbox>(std::move(*opened)));
  if (verbose) std::fprintf(stderr, "%-18s %8.2f ms\n", "open state.db", ms_since(start));

  const store::TenantStamp tenant{"bench-device", std::nullopt, std::nullopt};
  const std::string collected_at =
      fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  const inv::Deadline deadline = Clock::now() + std::chrono::hours(24);

  int status = 0;
  std::set<std::string> entries;
  const inv::collectors::collect_lang::SharedScan shared_scan;  // as the sweep holds one
  for (const auto& entry : inv::collector_table()) {
    entries.insert(entry.name);
    const auto began = Clock::now();
    const auto done = entry.collect(db, tenant, collected_at, deadline, inv::CollectorInputs{state_dir, {}});
    if (verbose) std::fprintf(stderr, "%-18s %8.2f ms\n", entry.name.c_str(), ms_since(began));
    if (!done) {
      std::fprintf(stderr, "entry %s failed: %s\n", entry.name.c_str(), done.error().render().c_str());
      status = 1;
    }
  }

  auto rows = db.list_rows<zorvik_agent::inventory::store::InventoryRow>();
  if (!rows) {
    std::fprintf(stderr, "list inventory rows: %s\n", rows.error().render().c_str());
    return 1;
  }
  std::map<std::string, std::size_t> per_source;
  for (const auto& r : *rows) ++per_source[r.source];
  if (verbose) {
    std::fprintf(stderr, "%-18s %8.2f ms, %zu entries, %zu rows\n", "sweep", ms_since(start), entries.size(),
                 rows->size());
    for (const auto& [source, count] : per_source) std::fprintf(stderr, "  %-16s %6zu\n", source.c_str(), count);
  }
  for (const auto& e : expected) {
    if (!entries.contains(e.entry)) continue;
    const std::size_t stored = per_source[e.source];
    if (stored < e.rows) {
      std::fprintf(stderr, "source %s (entry %s): %zu rows stored, %zu expected\n", e.source.c_str(), e.entry.c_str(),
                   stored, e.rows);
      status = 1;
    }
  }
  return status;
}
