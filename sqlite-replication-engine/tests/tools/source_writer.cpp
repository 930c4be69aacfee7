// The other application of the capture tests: it owns a source database and
// commits to it in a loop with an ordinary busy timeout, knowing nothing of
// the capture that is installed, replaced and removed beside it.
//
//   zorvik-source-writer <db> <stop-file> <min-commits> [<max-commits>]
//
// Creates its tables when missing, then commits one transaction at a time
// (a row of every kind of value into "kinds", and an insert, an update and a
// delete in the WITHOUT ROWID table "pairs") until <stop-file> exists and at least
// <min-commits> went through, pausing 2 ms after each; after <max-commits>
// it commits no more and only waits for <stop-file>, so that a slow machine
// does not make a test's work grow with its own slowness. Prints
// "committed <n>" after each commit; any failure is printed on standard
// error and ends it with status 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include "common/sqlite.hpp"
#include "writer_values.hpp"

using namespace zorvik;
using zorvik::sqlite_replication_engine::testing::kKinds;
using zorvik::sqlite_replication_engine::testing::kWriterSchema;
using zorvik::sqlite_replication_engine::testing::writer_value;
using zorvik::sqlite_replication_engine::testing::WriterValue;

namespace {

Status bind_value(sqlite::Statement& stmt, int index, const WriterValue& v) {
  switch (v.kind) {
    case WriterValue::null:
      return stmt.bind(index, nullptr);
    case WriterValue::integer:
      return stmt.bind(index, v.i);
    case WriterValue::real:
      return stmt.bind(index, v.r);
    case WriterValue::text:
      return stmt.bind(index, std::string_view(v.bytes));
    case WriterValue::blob:
      return stmt.bind(index, sqlite::BlobView{v.bytes});
  }
  return {};
}

Status commit_one(sqlite::Database& db, std::int64_t n) {
  auto tx = ZV_TRY(sqlite::Transaction::begin(db, sqlite::TxKind::immediate));
  for (int k = 0; k < kKinds; ++k) {
    auto s = ZV_TRY(db.prepare_cached("INSERT INTO kinds(id, v) VALUES(?1, ?2)"));
    ZV_TRY(s.bind(1, n * kKinds + k));
    ZV_TRY(bind_value(s, 2, writer_value(n, k)));
    ZV_TRY(s.run());
  }
  const WriterValue v = writer_value(n, static_cast<int>(n % (kKinds - 1)));
  {
    auto s = ZV_TRY(db.prepare_cached("INSERT INTO pairs(a, b, v) VALUES('k' || ?1, ?1, ?2)"));
    ZV_TRY(s.bind(1, n));
    ZV_TRY(bind_value(s, 2, v));
    ZV_TRY(s.run());
  }
  {
    auto s = ZV_TRY(db.prepare_cached("UPDATE pairs SET v = ?2 WHERE b = ?1 - 1"));
    ZV_TRY(s.bind(1, n));
    ZV_TRY(bind_value(s, 2, v));
    ZV_TRY(s.run());
  }
  {
    auto s = ZV_TRY(db.prepare_cached("DELETE FROM pairs WHERE b = ?1 - 2"));
    ZV_TRY(s.bind(1, n));
    ZV_TRY(s.run());
  }
  return tx.commit();
}

Status run(const std::filesystem::path& path, const std::filesystem::path& stop, std::int64_t min_commits,
           std::int64_t max_commits) {
  auto db = ZV_TRY(sqlite::Database::open(path, {.create = false, .busy_timeout = std::chrono::seconds(5)}));
  ZV_TRY(db.exec(kWriterSchema));
  for (std::int64_t n = 0; n < max_commits && (n < min_commits || !std::filesystem::exists(stop)); ++n) {
    ZV_TRY_CTX(commit_one(db, n), "commit " + std::to_string(n));
    std::printf("committed %lld\n", static_cast<long long>(n));
    std::fflush(stdout);
    // An application that writes often but not every instant. SQLite's
    // locks are not fair: a writer that takes the lock again the moment it
    // commits leaves every other writer waiting until its busy timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  while (!std::filesystem::exists(stop)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: zorvik-source-writer <db> <stop-file> <min-commits> [<max-commits>]\n");
    return 2;
  }
  const std::int64_t max_commits = argc == 5 ? std::atoll(argv[4]) : std::numeric_limits<std::int64_t>::max();
  auto st = run(argv[1], argv[2], std::atoll(argv[3]), max_commits);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().render().c_str());
    return 1;
  }
  return 0;
}
