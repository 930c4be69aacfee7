#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "common/sqlite.hpp"
#include "testing/env.hpp"

using namespace zorvik;
using namespace zorvik::sqlite;
using zorvik::testing::TempDir;

namespace {

Database open_db(const TempDir& dir, OpenOptions opts = {}) {
  auto db = Database::open(dir / "t.db", opts);
  EXPECT_TRUE(db) << db.error().render();
  return std::move(*db);
}

// Every statement the connection holds, cached or in use.
int statement_count(const Database& db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) ++n;
  return n;
}

}  // namespace

TEST(Sqlite, OpenFailsWithPathAndReason) {
  TempDir dir;
  auto db = Database::open(dir / "missing" / "t.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "open " + (dir / "missing" / "t.db").string());
  EXPECT_EQ(db.error().causes().at(0), "unable to open database file");

  auto ro = Database::open(dir / "absent.db", {.read_only = true});
  ASSERT_FALSE(ro);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.db"));
}

TEST(Sqlite, WalAndUserVersion) {
  TempDir dir;
  auto db = open_db(dir, {.busy_timeout = std::chrono::milliseconds(100), .wal = true});
  EXPECT_EQ(*db.set_journal_mode("WAL"), "wal");
  EXPECT_EQ(*db.user_version(), 0);
  ASSERT_TRUE(db.set_user_version(-7));
  EXPECT_EQ(*db.user_version(), -7);

  auto mem = Database::open(":memory:", {.wal = true});
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().message(), "enable WAL");
}

TEST(Sqlite, BindAndReadEveryType) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"));
  auto ins = *db.prepare("INSERT INTO t VALUES (?1, ?2, :s, @b, ?5)");
  std::string bytes("a\0b", 3);
  ASSERT_TRUE(ins.bind_all(std::numeric_limits<std::int64_t>::min(), 2.5));
  ASSERT_TRUE(ins.bind(":s", "héllo"));
  ASSERT_TRUE(ins.bind("@b", BlobView{bytes}));
  ASSERT_TRUE(ins.bind(5, std::optional<std::string>()));
  ASSERT_TRUE(ins.run());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);
  EXPECT_FALSE(ins.bind(":nope", 1));
  EXPECT_FALSE(ins.bind(9, 1));

  auto q = *db.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(*q.step());
  EXPECT_EQ(*q.column<std::int64_t>(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_DOUBLE_EQ(*q.column<double>(1), 2.5);
  EXPECT_EQ(*q.column<std::string>(2), "héllo");
  EXPECT_EQ(*column_blob(q, 3), bytes);
  EXPECT_EQ(*q.column<std::optional<std::string>>(4), std::nullopt);
  EXPECT_FALSE(*q.step());
}

TEST(Sqlite, ColumnReadsRefuseWrongTypes) {
  TempDir dir;
  auto db = open_db(dir);
  auto q = *db.prepare("SELECT NULL, 'x', 4294967296, 1.5, 7");
  ASSERT_TRUE(*q.step());
  auto null_int = q.column<std::int64_t>(0);
  ASSERT_FALSE(null_int);
  EXPECT_EQ(null_int.error().message(), "Invalid column type Null at index: 0, name: NULL");
  EXPECT_FALSE(q.column<std::int64_t>(1));  // text is not an integer
  EXPECT_FALSE(q.column<std::int32_t>(2));  // out of 32-bit range
  EXPECT_FALSE(q.column<std::string>(3));   // real is not text
  EXPECT_FALSE(q.column<std::optional<std::int64_t>>(1));
  EXPECT_EQ(*q.column<std::optional<std::int32_t>>(0), std::nullopt);
  EXPECT_EQ(*q.column<bool>(4), true);
}

TEST(Sqlite, ErrorsCarrySqliteMessageAndCode) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('a')"));
  auto dup = db.exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(has_primary_code(dup.error(), kConstraint));

  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);

  // A batch stops at the first failing statement.
  EXPECT_FALSE(db.exec("INSERT INTO t VALUES ('b'); INSERT INTO t VALUES ('a'); INSERT INTO t VALUES ('c')"));
  auto n = *db.prepare("SELECT group_concat(k) FROM t");
  ASSERT_TRUE(*n.step());
  EXPECT_EQ(*n.column<std::string>(0), "a,b");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = *Transaction::begin(db, TxKind::immediate);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db.in_transaction());
  {
    auto tx = *Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx.commit());
    EXPECT_FALSE(tx.active());
  }
  auto q = *db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(*q.step());
  EXPECT_EQ(*q.column<std::string>(0), "2");

  auto outer = *Transaction::begin(db);
  auto nested = Transaction::begin(db);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "begin transaction");
}

TEST(Sqlite, BusyWriterWaitsThenFailsWithBusyCode) {
  TempDir dir;
  auto a = open_db(dir, {.wal = true});
  auto b = open_db(dir, {.busy_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(a.exec("CREATE TABLE t (v INTEGER)"));
  auto hold = *Transaction::begin(a, TxKind::immediate);
  auto second = Transaction::begin(b, TxKind::immediate);
  ASSERT_FALSE(second);
  EXPECT_TRUE(has_primary_code(second.error(), kBusy)) << second.error().render();
  // WAL readers are not blocked by the writer.
  auto q = *b.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(*q.step());
}

TEST(SqliteStatementCache, ReturnedStatementIsReusedResetAndUnbound) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)"));
  const char* sql = "SELECT v, ?1 FROM t ORDER BY v";
  sqlite3_stmt* first = nullptr;
  {
    auto q = *db.prepare_cached(sql);
    ASSERT_TRUE(q.bind(1, 42));
    ASSERT_TRUE(*q.step());  // left part-way through its rows
    first = q.handle();
  }
  // Left mid-read, the statement would keep the table locked against a schema change.
  ASSERT_TRUE(db.exec("CREATE INDEX t_v ON t (v)"));
  auto q = *db.prepare_cached(sql);
  EXPECT_EQ(q.handle(), first);
  ASSERT_TRUE(*q.step());
  EXPECT_EQ(*q.column<std::int64_t>(0), 1);  // from the first row again
  EXPECT_TRUE(q.is_null(1));                 // the old binding is gone
  EXPECT_EQ(statement_count(db), 1);

  // An uncached statement is not kept.
  { auto own = *db.prepare("SELECT 1"); }
  EXPECT_EQ(statement_count(db), 1);
  // Nor is one that failed to prepare.
  EXPECT_FALSE(db.prepare_cached("SELEC 1"));
  EXPECT_EQ(statement_count(db), 1);
}

TEST(SqliteStatementCache, NestedUseOfOneTextGetsAStatementOfItsOwn) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  const char* sql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  auto outer = *db.prepare_cached(sql);
  ASSERT_TRUE(outer.bind_all(1));
  std::string seen;
  while (*outer.step()) {
    auto inner = *db.prepare_cached(sql);
    EXPECT_NE(inner.handle(), outer.handle());
    ASSERT_TRUE(inner.bind_all(*outer.column<std::int64_t>(0) + 1));
    int later = 0;
    while (*inner.step()) ++later;
    seen += std::to_string(later);
  }
  EXPECT_EQ(seen, "210");  // the inner reads never disturbed the outer one
  outer = Statement();
  EXPECT_EQ(statement_count(db), 1);  // one statement per text is kept
}

TEST(SqliteStatementCache, SchemaChangesBetweenUsesAreSeen) {
  TempDir dir;
  auto db = open_db(dir, {.wal = true});
  auto other = open_db(dir);
  ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)"));
  auto columns = [&] {
    auto q = *db.prepare_cached("SELECT * FROM t");
    EXPECT_TRUE(*q.step());
    return q.column_count();
  };
  EXPECT_EQ(columns(), 1);
  ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN b TEXT"));
  EXPECT_EQ(columns(), 2);
  // Changed through another connection, as another process would.
  ASSERT_TRUE(other.exec("DROP TABLE t; CREATE TABLE t (x, y, z); INSERT INTO t VALUES (1, 2, 3)"));
  EXPECT_EQ(columns(), 3);
  ASSERT_TRUE(other.exec("DROP TABLE t"));
  {
    auto gone = *db.prepare_cached("SELECT * FROM t");
    EXPECT_FALSE(gone.step());
  }
  ASSERT_TRUE(other.exec("CREATE TABLE t (only)"));
  auto q = *db.prepare_cached("SELECT * FROM t");
  EXPECT_FALSE(*q.step());
  EXPECT_EQ(q.column_count(), 1);
}

TEST(SqliteStatementCache, CloseFinalisesCachedStatementsAndOutlivingOnesAreSafe) {
  TempDir dir;
  const auto wal = std::filesystem::path((dir / "t.db").string() + "-wal");
  {
    auto db = open_db(dir, {.wal = true});
    ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
    {
      auto q = *db.prepare_cached("INSERT INTO t VALUES (1)");
      ASSERT_TRUE(q.run());
    }
    // The cache moves with the connection.
    Database moved = std::move(db);
    auto q = *moved.prepare_cached("INSERT INTO t VALUES (1)");
    EXPECT_EQ(statement_count(moved), 1);
    q = Statement();
    ASSERT_TRUE(std::filesystem::exists(wal));
    moved.close();
    // Closing the last connection removes the log only when no statement is left.
    EXPECT_FALSE(std::filesystem::exists(wal));
  }
  // A statement held past its connection's close is finalised, not cached, when it goes.
  Statement held;
  {
    auto db = open_db(dir, {.wal = true});
    held = *db.prepare_cached("SELECT count(*) FROM t");
    ASSERT_TRUE(*held.step());
    EXPECT_EQ(*held.column<std::int64_t>(0), 1);
  }
  EXPECT_TRUE(std::filesystem::exists(wal));
  held = Statement();
  EXPECT_FALSE(std::filesystem::exists(wal));
}

TEST(SqliteStatementCache, KeepsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
  TempDir dir;
  auto db = open_db(dir);
  const auto n = static_cast<int>(kStatementCacheCapacity);
  // The oldest text, but held while the cache overflows: it must not be dropped.
  auto pinned = *db.prepare_cached("SELECT 0");
  sqlite3_stmt* pinned_handle = pinned.handle();
  sqlite3_stmt* newest = nullptr;
  for (int i = 1; i < n + 10; ++i) newest = db.prepare_cached("SELECT " + std::to_string(i))->handle();
  EXPECT_EQ(statement_count(db), n);
  pinned = Statement();
  EXPECT_EQ(db.prepare_cached("SELECT 0")->handle(), pinned_handle);
  EXPECT_EQ(db.prepare_cached("SELECT " + std::to_string(n + 9))->handle(), newest);
  EXPECT_EQ(statement_count(db), n);
}

TEST(SqliteStatementCache, TransactionsRunThroughTheCache) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  for (int i = 0; i < 3; ++i) {
    auto tx = *Transaction::begin(db, TxKind::immediate);
    ASSERT_TRUE(db.run_cached("INSERT INTO t VALUES (1)"));
    if (i != 1) {
      ASSERT_TRUE(tx.commit());
    }
  }
  EXPECT_FALSE(db.in_transaction());
  auto q = *db.prepare_cached("SELECT count(*) FROM t");
  ASSERT_TRUE(*q.step());
  EXPECT_EQ(*q.column<std::int64_t>(0), 2);
  // BEGIN IMMEDIATE, INSERT, COMMIT, ROLLBACK and this SELECT.
  EXPECT_EQ(statement_count(db), 5);
}

TEST(SqliteSavepoint, RollsBackToAndReleasesUnlessReleased) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
  {
    auto sp = Savepoint::begin(db, "we\"ird");
    ASSERT_TRUE(sp) << sp.error().render();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(db.in_transaction());
    EXPECT_FALSE(db.exec("INSERT INTO nope VALUES(1)"));
  }
  EXPECT_FALSE(db.in_transaction());
  {
    auto sp = Savepoint::begin(db, "s");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(sp->release());
  }
  // Nested in a transaction, only the savepoint's part goes.
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES(3)"));
  {
    auto sp = Savepoint::begin(db, "inner");
    ASSERT_TRUE(sp);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES(4)"));
  }
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(tx->commit());
  auto s = db.prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(s && *s->step());
  EXPECT_EQ(*s->column<std::string>(0), "2,3");
}

TEST(Sqlite, DataVersionCountsOtherConnectionsAndHasMovedSeesRenames) {
  TempDir dir;
  auto a = open_db(dir, {.wal = true});
  auto b = open_db(dir);
  ASSERT_TRUE(a.exec("CREATE TABLE t(x)"));
  const auto va = *a.data_version();
  const auto vb = *b.data_version();
  ASSERT_TRUE(a.exec("INSERT INTO t VALUES(1)"));
  EXPECT_EQ(*a.data_version(), va);
  EXPECT_NE(*b.data_version(), vb);

  EXPECT_FALSE(*a.has_moved());
  std::filesystem::rename(dir / "t.db", dir / "u.db");
  EXPECT_TRUE(*a.has_moved());
}

TEST(SqliteStatementHelpers, BindInOrderThroughTheCacheAndReadRowsByColumnOrder) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL)"));
  for (int i = 1; i <= 3; ++i) {
    auto st = exec_bound(db, "INSERT INTO t(id, name, score) VALUES(?1, ?2, ?3)", i, "n" + std::to_string(i),
                         std::optional<double>(i == 2 ? std::nullopt : std::optional<double>(i * 1.5)));
    ASSERT_TRUE(st) << st.error().render();
  }
  // One insert text, one cached statement however often it ran.
  EXPECT_EQ(statement_count(db), 1);

  struct Row {
    std::int64_t id = 0;
    std::string name;
    std::optional<double> score;
  };
  auto read = [](const Statement& s) -> Result<Row> {
    ColumnReader c(s);
    Row r;
    ZV_READ_COL(c, r, id);
    ZV_READ_COL(c, r, name);
    ZV_READ_COL(c, r, score);
    return r;
  };
  auto all = prepare_bound(db, "SELECT id, name, score FROM t WHERE id >= ?1 ORDER BY id", 2);
  ASSERT_TRUE(all);
  auto rows = query_all(*all, read);
  ASSERT_TRUE(rows) << rows.error().render();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "n2");
  EXPECT_FALSE((*rows)[0].score);
  EXPECT_EQ((*rows)[1].score, 4.5);

  auto one = prepare_bound(db, "SELECT id, name, score FROM t WHERE id = ?1", 1);
  ASSERT_TRUE(one);
  auto first = query_optional(*one, read);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->score, 1.5);
  auto none = prepare_bound(db, "SELECT id, name, score FROM t WHERE id = ?1", 9);
  ASSERT_TRUE(none);
  auto missing = query_optional(*none, read);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // A column of the wrong kind fails the whole read instead of giving a default.
  auto wrong = prepare_bound(db, "SELECT name, id, score FROM t");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(query_all(*wrong, read));
}

TEST(SqliteStatementHelpers, QueryValueReadsNoRowAndNullAsNone) {
  TempDir dir;
  auto db = open_db(dir);
  ASSERT_TRUE(db.exec("CREATE TABLE kv(k TEXT PRIMARY KEY, v)"));
  ASSERT_TRUE(exec_bound(db, "INSERT INTO kv VALUES(?1, ?2), (?3, ?4)", "a", 7, "b", nullptr));
  EXPECT_EQ(*query_value<std::int64_t>(db, "SELECT v FROM kv WHERE k = ?1", "a"), 7);
  EXPECT_EQ(*query_value<std::int64_t>(db, "SELECT v FROM kv WHERE k = ?1", "b"), std::nullopt);
  EXPECT_EQ(*query_value<std::int64_t>(db, "SELECT v FROM kv WHERE k = ?1", "c"), std::nullopt);
  EXPECT_FALSE(query_value<std::string>(db, "SELECT v FROM kv WHERE k = ?1", "a"));
  auto bad = exec_bound(db, "INSERT INTO kv VALUES(?1, ?2)", "a", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(has_primary_code(bad.error(), kConstraint));
}

TEST(SqliteText, QuotingDoublesOnlyTheQuoteAndSqliteReadsTheTextBack) {
  using namespace std::string_literals;
  const struct {
    std::string raw, ident, literal;
  } cases[] = {
      {"items", "\"items\"", "'items'"},
      {"", "\"\"", "''"},
      {"a\"b", "\"a\"\"b\"", "'a\"b'"},
      {"it's", "\"it's\"", "'it''s'"},
      {"\"", "\"\"\"\"", "'\"'"},
      {"''\"\"", "\"''\"\"\"\"\"", "'''''\"\"'"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "'caf\xc3\xa9 \xe2\x82\xac'"},
      {"with space; DROP TABLE t; --", "\"with space; DROP TABLE t; --\"", "'with space; DROP TABLE t; --'"},
      // Bytes pass through as they are, a NUL too (SQLite itself ends the text there).
      {"a\0b"s, "\"a\0b\""s, "'a\0b'"s},
  };
  TempDir dir;
  auto db = open_db(dir);
  for (const auto& c : cases) {
    EXPECT_EQ(quote_ident(c.raw), c.ident) << c.raw;
    EXPECT_EQ(quote_literal(c.raw), c.literal) << c.raw;
    if (c.raw.empty() || c.raw.find('\0') != std::string::npos) continue;
    // The quoted forms name and spell exactly the original text.
    ASSERT_TRUE(db.exec("CREATE TABLE " + quote_ident(c.raw) + " (x)")) << c.raw;
    auto name = query_value<std::string>(db, "SELECT name FROM sqlite_master WHERE name = " + quote_literal(c.raw));
    ASSERT_TRUE(name) << name.error().render();
    EXPECT_EQ(*name, c.raw);
    ASSERT_TRUE(db.exec("DROP TABLE " + quote_ident(c.raw)));
  }

  EXPECT_EQ(join_quoted_idents({"id", "x\"y", "it's"}), "\"id\", \"x\"\"y\", \"it's\"");
  EXPECT_EQ(join_quoted_idents({"only"}), "\"only\"");
  EXPECT_EQ(join_quoted_idents({}), "");
}
