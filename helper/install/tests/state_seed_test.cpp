// Seeding data/state.db in a real install root, as the test user: the image
// lands only where nothing is, and carries the slot table of the agent's
// schema version 3 with slot "a" active.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "install/state_seed.hpp"
#include "install_fixture.hpp"
#include "store/migrations.hpp"
#include "support/files.hpp"

namespace zorvik::lumbra::testing {
namespace {

std::string seed(const InstallFixture& f, const SlotSeed& image = SlotSeed::bundled()) {
  return f.withLayout(false, [&](InstallLayout& layout) {
    seedStateDatabase(layout, image);
    return std::string("ok");
  });
}

// "name type notnull default pk" per column.
std::string columns(zorvik::sqlite::Database& db) {
  auto q =
      db.prepare("SELECT name, type, \"notnull\", IFNULL(dflt_value, ''), pk FROM pragma_table_info('agent_slots')");
  std::string out;
  while (*q->step())
    out += *q->column<std::string>(0) + " " + *q->column<std::string>(1) + " " +
           std::to_string(*q->column<std::int64_t>(2)) + " " + *q->column<std::string>(3) + " " +
           std::to_string(*q->column<std::int64_t>(4)) + "\n";
  return out;
}

class StateSeedTest : public InstallFixture {
 protected:
  fs::path db() const { return root_ / "data/state.db"; }
};

TEST_F(StateSeedTest, AFreshRootGetsTheSlotTableWithSlotA) {
  install();
  ASSERT_EQ(seed(*this), "ok");
  struct stat st {};
  ASSERT_EQ(::lstat(db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 8192);
  EXPECT_EQ(zorvik::testing::read_all(db()), zorvik::testing::read_all(ZORVIK_SLOT_SEED_IMAGE));
  // The image made from the slot row's definition is the one published.
  EXPECT_EQ(std::string(SlotSeed::bundled().digest) + "\n", zorvik::testing::read_all(ZORVIK_SLOT_SEED_DIGEST_FILE));
  EXPECT_EQ(sha256Hex(zorvik::testing::read_all(db())), SlotSeed::bundled().digest);

  auto conn = zorvik::sqlite::Database::open(db(), {.read_only = true});
  ASSERT_TRUE(conn) << conn.error().render();
  EXPECT_EQ(conn->user_version(), 0);
  auto q = conn->prepare(
      "SELECT active_slot, active_version, pending_slot IS NULL, boot_attempts, device_id, "
      "(SELECT count(*) FROM agent_slots), (SELECT count(*) FROM sqlite_schema) FROM agent_slots WHERE id = 1");
  ASSERT_TRUE(q && *q->step());
  EXPECT_EQ(*q->column<std::string>(0), "a");
  EXPECT_EQ(*q->column<std::string>(1), "0.0.0");
  EXPECT_TRUE(*q->column<bool>(2));
  EXPECT_EQ(*q->column<std::int64_t>(3), 0);
  EXPECT_EQ(*q->column<std::string>(4), "pending");
  EXPECT_EQ(*q->column<std::int64_t>(5), 1);
  EXPECT_EQ(*q->column<std::int64_t>(6), 1);

  // Column for column the table the agent's own schema version 3 makes.
  auto v3 = zorvik::sqlite::Database::open(dir_.path() / "v3.db");
  ASSERT_TRUE(zorvik_agent::store::migrate_state_db(*v3, 3));
  EXPECT_EQ(columns(*conn), columns(*v3));
}

TEST_F(StateSeedTest, AnOwnedFileIsLeftByteForByte) {
  install();
  for (const std::string& content : {std::string(), std::string("not a database at all")}) {
    put(db(), content, fs::perms(0644));
    ASSERT_EQ(seed(*this), "ok");
    EXPECT_EQ(zorvik::testing::read_all(db()), content);
  }
}

TEST_F(StateSeedTest, RefusesALinkOrAForeignFile) {
  install();
  const auto valid = dir_.path() / "valid.db";
  fs::copy_file(ZORVIK_SLOT_SEED_IMAGE, valid);
  const std::string refused = "UNSAFE_PATH|state.db is not an owned file. It was not replaced.|final|known";

  fs::create_symlink(valid, db());
  chownTo(db(), "zorvik-test");
  const auto before = snapshot(root_);
  EXPECT_EQ(seed(*this), refused);
  EXPECT_EQ(snapshot(root_), before);

  fs::remove(db());
  { std::ofstream(db()) << "root's"; }
  fs::permissions(db(), fs::perms(0600));
  EXPECT_EQ(seed(*this), refused);
  EXPECT_EQ(zorvik::testing::read_all(db()), "root's");
}

TEST_F(StateSeedTest, AnOpenDataFolderGetsNothing) {
  install();
  // Opened first: the layout itself refuses an open folder at opening.
  EXPECT_EQ(withLayout(false,
                       [&](InstallLayout& layout) {
                         fs::permissions(root_ / "data", fs::perms(0755));
                         seedStateDatabase(layout);
                         return std::string("ok");
                       }),
            "UNSAFE_PATH|An install directory failed its ownership or symlink check. Nothing was changed.|final|known");
  EXPECT_FALSE(fs::exists(fs::symlink_status(db())));
}

TEST_F(StateSeedTest, AnAlteredImageIsRefused) {
  install();
  std::string text(SlotSeed::bundled().text);
  const auto at = text.find_first_of("AB", text.size() / 2);
  text[at] = text[at] == 'A' ? 'B' : 'A';
  const SlotSeed altered{text, SlotSeed::bundled().digest};
  ASSERT_EQ(altered.image().size(), 8192u);
  EXPECT_EQ(seed(*this, altered), "INTERNAL|The bundled slot seed does not match the published digest.|final|known");
  EXPECT_FALSE(fs::exists(fs::symlink_status(db())));
}

}  // namespace
}  // namespace zorvik::lumbra::testing
