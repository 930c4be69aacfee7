// A second opener of state.db for tests and benchmarks, standing where the
// launcher and the node children stand: its own process, its own connection.
//
//   zorvik-state-probe open <file>                 open and migrate; prints the schema version
//   zorvik-state-probe seed <file> <prefix> <n>    seeds n sessions <prefix>-0 ... <prefix>-(n-1)
//   zorvik-state-probe sql                         prints the migration as a sqlite3 script

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/sqlite.hpp"
#include "ota/state/state_store.hpp"
#include "store/migrations.hpp"

namespace store = zorvik_agent::ota::state;

namespace {

int fail_with(const zorvik::Error& e) {
  std::fprintf(stderr, "%s\n", e.render().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "sql") {
    for (int v = 1; v <= zorvik_agent::store::kStateSchemaVersion; ++v) {
      std::printf("BEGIN IMMEDIATE;\n");
      for (auto sql : zorvik_agent::store::migration_statements(v))
        std::printf("%.*s;\n", static_cast<int>(sql.size()), sql.data());
      std::printf("PRAGMA user_version = %d;\nCOMMIT;\n", v);
    }
    return 0;
  }
  if ((cmd == "open" && argc == 3) || (cmd == "seed" && argc == 5)) {
    auto s = store::OtaStateStore::open(argv[2]);
    if (!s) return fail_with(s.error());
    if (cmd == "seed") {
      store::TenantStamp tenant{"probe", std::nullopt, std::nullopt};
      int n = std::atoi(argv[4]);
      for (int i = 0; i < n; ++i) {
        store::SessionSeed seed{
            std::string(argv[3]) + "-" + std::to_string(i), "r", {{"c", "c", 0, {{"s", "install", 0, "k"}}}}};
        if (auto st = (*s)->seed_session(seed, "h", tenant, "2026-01-01T00:00:00Z"); !st) return fail_with(st.error());
      }
    }
    auto db = zorvik::sqlite::Database::open(argv[2], {.read_only = true});
    if (!db) return fail_with(db.error());
    auto v = db->user_version();
    if (!v) return fail_with(v.error());
    std::printf("%d\n", *v);
    return 0;
  }
  std::fprintf(stderr, "usage: zorvik-state-probe open <file> | seed <file> <prefix> <n> | sql\n");
  return 2;
}
