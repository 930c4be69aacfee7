// Session and step statuses: their stored and reported spellings, and the
// moves a stored row may make, checked through state.db itself.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ota/state/state_store.hpp"
#include "ota/state/status.hpp"
#include "support/log_file_capture.hpp"
#include "support/state_store_fixture.hpp"

using namespace zorvik_agent::ota::state;
using zorvik_agent::ota::state::testing::StateStoreTest;

namespace {

using SS = SessionStatus;
using TS = StepStatus;

// ---- spellings ------------------------------------------------------------

struct SessionSpelling {
  SS status;
  std::string db;
  std::optional<std::string> wire;
};

struct StepSpelling {
  TS status;
  std::string db;
  std::optional<std::string> wire;
};

const std::vector<SessionSpelling> kSessionSpellings{
    {SS::queued, "queued", "queued"},
    {SS::awaiting_window, "awaiting_window", "awaiting-window"},
    {SS::in_progress, "in_progress", "started"},
    {SS::held, "held", std::nullopt},
    {SS::successful, "successful", "installed"},
    {SS::failure, "failure", "failed"},
    {SS::rolled_back, "rolled_back", "rolled-back"},
    {SS::cancelled, "cancelled", "cancelled"},
};

const std::vector<StepSpelling> kStepSpellings{
    {TS::pending, "pending", std::nullopt},
    {TS::staged, "staged", "staged"},
    {TS::in_progress, "in_progress", "started"},
    {TS::successful, "successful", "successful"},
    {TS::failed, "failed", "failed"},
    {TS::skipped, "skipped", std::nullopt},
    {TS::cancelled, "cancelled", std::nullopt},
    {TS::rolled_back, "rolled_back", "rolled-back"},
    {TS::rollback_failed, "rollback_failed", "rollback-failed"},
    {TS::interrupted, "interrupted", std::nullopt},
};

TEST(StatusSpellings, EveryStatusRoundTripsThroughItsStoredAndReportedText) {
  for (const auto& s : kSessionSpellings) {
    SCOPED_TRACE(s.db);
    EXPECT_EQ(db_text(s.status), s.db);
    EXPECT_EQ(session_status_from_db(s.db), s.status);
    EXPECT_EQ(wire_text(s.status), s.wire);
    if (s.wire) {
      EXPECT_EQ(session_status_from_wire(*s.wire), s.status);
    }
  }
  for (const auto& s : kStepSpellings) {
    SCOPED_TRACE(s.db);
    EXPECT_EQ(db_text(s.status), s.db);
    EXPECT_EQ(step_status_from_db(s.db), s.status);
    EXPECT_EQ(wire_text(s.status), s.wire);
    if (s.wire) {
      EXPECT_EQ(step_status_from_wire(*s.wire), s.status);
    }
  }
}

TEST(StatusSpellings, UnknownTextsSpellNoStatus) {
  // The other vocabulary of each pair, near misses and the empty text.
  for (const char* text : {"in-progress", "awaiting-window", "installed", "rolled-back", "Queued", "", "unknown"}) {
    EXPECT_EQ(session_status_from_db(text), std::nullopt) << text;
  }
  for (const char* text : {"in-progress", "started", "rolled-back", "failure", "FAILED", "", "unknown"}) {
    EXPECT_EQ(step_status_from_db(text), std::nullopt) << text;
  }
  for (const char* text : {"in_progress", "successful", "failure", "rolled_back", "held", ""}) {
    EXPECT_EQ(session_status_from_wire(text), std::nullopt) << text;
  }
  for (const char* text : {"in_progress", "rolled_back", "pending", "interrupted", ""}) {
    EXPECT_EQ(step_status_from_wire(text), std::nullopt) << text;
  }
  EXPECT_EQ(db_text(SS::unknown), "");
  EXPECT_EQ(db_text(TS::unknown), "");
  EXPECT_EQ(wire_text(SS::unknown), std::nullopt);
  EXPECT_EQ(wire_text(TS::unknown), std::nullopt);
}

// ---- the tables of moves -----------------------------------------------------

// Every move between two different statuses that a row may make; a move to
// the same status is always allowed, every other one refused.
const std::map<SS, std::set<SS>> kSessionMoves{
    {SS::queued,
     {SS::awaiting_window, SS::in_progress, SS::held, SS::successful, SS::failure, SS::rolled_back, SS::cancelled}},
    {SS::awaiting_window, {SS::in_progress, SS::held, SS::successful, SS::failure, SS::rolled_back, SS::cancelled}},
    {SS::in_progress, {SS::awaiting_window, SS::held, SS::successful, SS::failure, SS::rolled_back, SS::cancelled}},
    {SS::held, {SS::awaiting_window, SS::in_progress, SS::successful, SS::failure, SS::rolled_back, SS::cancelled}},
    {SS::successful, {}},
    {SS::failure, {}},
    {SS::rolled_back, {}},
    {SS::cancelled, {}},
    {SS::unknown, {SS::failure, SS::cancelled}},
};

const std::map<TS, std::set<TS>> kStepMoves{
    {TS::pending, {TS::in_progress, TS::successful, TS::failed, TS::rolled_back, TS::skipped, TS::cancelled}},
    {TS::staged, {TS::pending, TS::in_progress, TS::interrupted, TS::skipped, TS::cancelled}},
    {TS::in_progress,
     {TS::pending, TS::successful, TS::failed, TS::rolled_back, TS::interrupted, TS::skipped, TS::cancelled}},
    {TS::successful, {TS::in_progress, TS::rolled_back, TS::rollback_failed}},
    {TS::failed, {TS::in_progress}},
    {TS::skipped, {}},
    {TS::cancelled, {}},
    {TS::rolled_back, {}},
    {TS::rollback_failed, {}},
    {TS::interrupted, {TS::in_progress, TS::skipped, TS::cancelled}},
    {TS::unknown, {TS::skipped, TS::cancelled}},
};

std::string name(SS s) {
  return db_text(s).empty() ? "unknown" : std::string(db_text(s));
}
std::string name(TS s) {
  return db_text(s).empty() ? "unknown" : std::string(db_text(s));
}

// The text a row starts from: the status's own, or one no status spells.
std::string stored_text(std::string_view db) {
  return db.empty() ? "retired_word" : std::string(db);
}

class StatusMoves : public StateStoreTest {
 protected:
  // A session row in `from`, written past the store as another writer would.
  void put_session(const std::string& id, SS from) {
    auto db = connect();
    auto stmt = *db.prepare(
        "INSERT INTO ota_sessions (deployment_id, release_id, manifest_hash, status, device_id, queued_at) "
        "VALUES (?1, 'rel', 'hash', ?2, 'dev-1', '2026-01-01T10:00:00Z')");
    ASSERT_TRUE(stmt.bind_all(id, stored_text(db_text(from))));
    ASSERT_TRUE(stmt.run());
  }
  void put_step(const std::string& id, TS from) {
    auto db = connect();
    auto stmt = *db.prepare(
        "INSERT INTO ota_session_steps (deployment_id, step_id, component_id, role, position, status, attempt, "
        "idempotency_key, remediation_depth, device_id) VALUES ('dep', ?1, 'c', 'install', 0, ?2, 1, 'k', 0, 'dev-1')");
    ASSERT_TRUE(stmt.bind_all(id, stored_text(db_text(from))));
    ASSERT_TRUE(stmt.run());
  }
  std::string text_of(const std::string& sql, const std::string& key) {
    auto db = connect();
    auto stmt = *db.prepare(sql);
    EXPECT_TRUE(stmt.bind_all(key));
    EXPECT_TRUE(*stmt.step());
    return *stmt.column<std::string>(0);
  }
  std::string session_text(const std::string& id) {
    return text_of("SELECT status || '|' || IFNULL(finished_at, '-') FROM ota_sessions WHERE deployment_id = ?1", id);
  }
  std::string step_text(const std::string& id) {
    return text_of(
        "SELECT status || '|' || attempt || '|' || IFNULL(error, '-') FROM ota_session_steps "
        "WHERE deployment_id = 'dep' AND step_id = ?1",
        id);
  }
};

TEST_F(StatusMoves, EverySessionMoveFromEveryStatusIsStoredOrRefusedWithTheRowUnchanged) {
  for (const auto& [from, allowed] : kSessionMoves) {
    for (const auto& [to, unused] : kSessionMoves) {
      const std::string id = name(from) + "->" + name(to);
      SCOPED_TRACE(id);
      put_session(id, from);
      const std::string before = session_text(id);

      auto row = **store_->get_session(id);
      EXPECT_EQ(row.status, from);
      row.status = to;
      row.finished_at = "2026-01-02T00:00:00Z";
      const auto written = store_->upsert_session(row);

      if (from == to || allowed.contains(to)) {
        ASSERT_TRUE(written) << written.error().render();
        // An unknown status keeps the text it was stored with.
        EXPECT_EQ(session_text(id), stored_text(db_text(to == SS::unknown ? from : to)) + "|2026-01-02T00:00:00Z");
      } else {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "upsert ota session");
        EXPECT_EQ(session_text(id), before);
      }
    }
  }
}

TEST_F(StatusMoves, EveryStepMoveFromEveryStatusIsStoredOrRefusedWithTheRowUnchanged) {
  for (const auto& [from, allowed] : kStepMoves) {
    for (const auto& [to, unused] : kStepMoves) {
      const std::string id = name(from) + "->" + name(to);
      SCOPED_TRACE(id);
      put_step(id, from);
      const std::string before = step_text(id);

      auto row = **store_->get_step("dep", id);
      EXPECT_EQ(row.status, from);
      row.status = to;
      row.attempt = 2;
      row.error = "changed";
      const auto written = store_->upsert_step(row);

      if (from == to || allowed.contains(to)) {
        ASSERT_TRUE(written) << written.error().render();
        EXPECT_EQ(step_text(id), stored_text(db_text(to == TS::unknown ? from : to)) + "|2|changed");
      } else {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "upsert ota step");
        EXPECT_EQ(step_text(id), before);
      }
    }
  }
}

TEST_F(StatusMoves, ARefusedMoveIsLoggedWithTheDeploymentAndBothStatuses) {
  zorvik::testing::LogFileCapture log;
  put_session("dep-1", SS::successful);
  auto row = **store_->get_session("dep-1");
  row.status = SS::failure;
  const auto written = store_->upsert_session(row);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().render(),
            "upsert ota session: session dep-1 may not move from \"successful\" to \"failure\"");
  EXPECT_TRUE(
      log.has("WARN zorvik_agent::ota::store: refusing session status move deployment_id=dep-1 "
              "from=successful to=failure"))
      << log.text();

  put_step("s1", TS::rolled_back);
  auto step = **store_->get_step("dep", "s1");
  step.status = TS::pending;
  ASSERT_FALSE(store_->upsert_step(step));
  EXPECT_TRUE(log.has("refusing step status move deployment_id=dep step_id=s1 from=rolled_back to=pending"))
      << log.text();
}

TEST_F(StatusMoves, NewRowsTakeAnyKnownStatusButNeverAnUnknownOne) {
  SessionRow session;
  session.deployment_id = "new";
  session.device_id = "dev-1";
  session.status = SS::rolled_back;
  ASSERT_TRUE(store_->upsert_session(session));
  EXPECT_EQ((*store_->get_session("new"))->status, SS::rolled_back);

  session.deployment_id = "blank";
  session.status = SS::unknown;
  EXPECT_FALSE(store_->upsert_session(session));
  EXPECT_EQ(*store_->get_session("blank"), std::nullopt);

  StepRow step;
  step.deployment_id = "dep";
  step.step_id = "blank";
  step.status = TS::unknown;
  EXPECT_FALSE(store_->upsert_step(step));
  EXPECT_EQ(*store_->get_step("dep", "blank"), std::nullopt);
}

}  // namespace
