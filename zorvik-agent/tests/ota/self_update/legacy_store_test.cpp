// The single-image update's records beside a real state.db: what one handle
// writes, the next opening of the file reads back byte for byte; each record
// is replaced on its own; a stored text that does not decode is reported and
// left as it is.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/sqlite.hpp"
#include "ota/self_update/legacy_store.hpp"
#include "store/database.hpp"
#include "support/legacy_update_table.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::ota::self_update::install {
namespace {

using zorvik::testing::must;

class LegacyStore : public ::testing::Test {
 protected:
  // A new handle on the file, as the next process opens it.
  LegacyUpdateStore reopen() { return LegacyUpdateStore(must(zorvik_agent::store::Database::open(path_))); }

  zorvik::testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "data" / "state.db";
};

TEST_F(LegacyStore, RecordsOutliveTheConnectionAsTheirJsonAndChangeOneAtATime) {
  const auto started = must(zorvik::parse_rfc3339("2026-03-01T10:00:00Z"));
  const UpdateProgress waiting{UpdateState::waiting_for_commit, "firmware", "2.0.0", "/var/img/2.0.0", started};
  const SlotState slots{"b", {"1.9.0", "/img/a", true, true}, {"2.0.0", "/img/b", false, false}};
  const std::string previous = R"({"version":"1.9.0","path":"/img/1.9.0","size":14})";
  {
    auto records = reopen();
    EXPECT_EQ(must(records.load_progress()), std::nullopt) << "a new file holds no record";
    EXPECT_EQ(must(records.load_slot_state()), std::nullopt);
    EXPECT_EQ(must(records.load(LegacyRecord::previous_image)), std::nullopt);
    ASSERT_TRUE(records.save_progress(waiting));
    ASSERT_TRUE(records.save_slot_state(slots));
    ASSERT_TRUE(records.save(LegacyRecord::previous_image, previous));
  }
  {
    auto records = reopen();
    EXPECT_EQ(must(records.load(LegacyRecord::progress)), waiting.to_json());
    EXPECT_EQ(must(records.load(LegacyRecord::slot_state)), slots.to_json());
    EXPECT_EQ(must(records.load(LegacyRecord::previous_image)), previous);
    EXPECT_EQ(must(records.load_progress()), waiting);
    EXPECT_EQ(must(records.load_slot_state()), slots);

    // A rollback's outcome: both records in one write, the third untouched.
    const UpdateProgress idle{UpdateState::idle, "", "", "", started};
    const SlotState rolled{"a", slots.slot_a, slots.slot_b};
    ASSERT_TRUE(records.save_slot_state_and_progress(rolled, idle));
    EXPECT_EQ(must(records.load_progress()), idle);
    EXPECT_EQ(must(records.load_slot_state()), rolled);
    EXPECT_EQ(must(records.load(LegacyRecord::previous_image)), previous);
  }
  // One record replaced alone leaves the others.
  ASSERT_TRUE(reopen().save_progress(waiting));
  auto records = reopen();
  EXPECT_EQ(must(records.load_progress()), waiting);
  EXPECT_EQ(must(records.load_slot_state())->active_slot, "a");
  EXPECT_EQ(must(records.load(LegacyRecord::previous_image)), previous);
}

TEST_F(LegacyStore, AStoredTextThatDoesNotDecodeIsAnErrorAndStaysAsItIs) {
  const std::string unknown_state = R"({"state":"paused","kind":"firmware","version":"2","started_at":"x"})";
  ASSERT_TRUE(reopen().save(LegacyRecord::progress, unknown_state));
  ASSERT_TRUE(reopen().save(LegacyRecord::slot_state, R"({"active_slot":"a"})"));

  auto records = reopen();
  auto progress = records.load_progress();
  ASSERT_FALSE(progress);
  EXPECT_NE(progress.error().render().find("unknown variant `paused`"), std::string::npos) << progress.error().render();
  EXPECT_FALSE(records.load_slot_state());
  EXPECT_EQ(must(records.load(LegacyRecord::progress)), unknown_state);
  EXPECT_EQ(must(records.load(LegacyRecord::slot_state)), R"({"active_slot":"a"})");
}

// The records kept beside state.db, owner-only; those the file itself still
// held in the build that kept them there are read back from it after the
// next opening has moved them out.
TEST_F(LegacyStore, RecordsLeftInStateDbAreReadBackFromTheOwnerOnlyFileBesideIt) {
  const auto started = must(zorvik::parse_rfc3339("2026-03-01T10:00:00Z"));
  const UpdateProgress installing{UpdateState::installing, "firmware", "2.0.0", "", started};
  const SlotState slots{"a", {"2.0.0", "/img/a", true, false}, {}};
  zorvik_agent::testing::write_legacy_update_table(path_, {installing.to_json(), slots.to_json(), std::nullopt});

  auto records = reopen();
  EXPECT_EQ(must(records.load_progress()), installing);
  EXPECT_EQ(must(records.load_slot_state()), slots);
  EXPECT_EQ(must(records.load(LegacyRecord::previous_image)), std::nullopt);
  ASSERT_TRUE(records.save(LegacyRecord::previous_image, R"({"version":"1.9.0"})"));
  EXPECT_EQ(must(reopen().load_progress()), installing);

  const auto file = dir_ / "data" / "legacy-update.json";
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto db = must(zorvik::sqlite::Database::open(path_));
  EXPECT_EQ(must(db.user_version()), 34);
}

}  // namespace
}  // namespace zorvik_agent::ota::self_update::install
