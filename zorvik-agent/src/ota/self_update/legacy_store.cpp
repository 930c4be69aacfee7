#include "ota/self_update/legacy_store.hpp"

#include <fmt/format.h>

#include "common/time.hpp"
#include "store/sql_util.hpp"

namespace zorvik_agent::ota::install {

using namespace zorvik_agent::store::detail;
using zorvik::Result;
using zorvik::Status;

namespace {

std::string_view column_of(LegacyRecord record) {
  switch (record) {
    case LegacyRecord::progress:
      return "progress_json";
    case LegacyRecord::slot_state:
      return "slot_state_json";
    case LegacyRecord::previous_image:
      return "previous_image_json";
  }
  return "progress_json";
}

std::string_view name_of(LegacyRecord record) {
  switch (record) {
    case LegacyRecord::progress:
      return "progress";
    case LegacyRecord::slot_state:
      return "slot state";
    case LegacyRecord::previous_image:
      return "previous image";
  }
  return "progress";
}

template <class Record>
Result<std::optional<Record>> decoded(Result<std::optional<std::string>> text) {
  auto stored = ZV_TRY(std::move(text));
  if (!stored) return std::optional<Record>();
  auto record = ZV_TRY(Record::from_json(*stored));
  return std::optional<Record>(std::move(record));
}

}  // namespace

Result<std::optional<std::string>> LegacyUpdateStore::load(LegacyRecord record) {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<std::string>> {
    auto stmt =
        ZV_TRY(db_.prepare_cached(fmt::format("SELECT {} FROM ota_legacy_update WHERE id = 1", column_of(record))));
    if (!ZV_TRY(stmt.step())) return std::optional<std::string>();
    return stmt.column<std::optional<std::string>>(0);
  };
  return ctx(run(), fmt::format("load legacy update {}", name_of(record)));
}

Status LegacyUpdateStore::save(LegacyRecord record, std::string_view json) {
  auto guard = lock();
  const auto column = column_of(record);
  return ctx(
      exec_bound(db_,
                 fmt::format("INSERT INTO ota_legacy_update (id, {0}, updated_at) VALUES (1, ?1, ?2) "
                             "ON CONFLICT(id) DO UPDATE SET {0} = excluded.{0}, updated_at = excluded.updated_at",
                             column),
                 json, zorvik::rfc3339(zorvik::now())),
      fmt::format("save legacy update {}", name_of(record)));
}

Result<std::optional<UpdateProgress>> LegacyUpdateStore::load_progress() {
  return decoded<UpdateProgress>(load(LegacyRecord::progress));
}

Result<std::optional<SlotState>> LegacyUpdateStore::load_slot_state() {
  return decoded<SlotState>(load(LegacyRecord::slot_state));
}

Status LegacyUpdateStore::save_slot_state_and_progress(const SlotState& state, const UpdateProgress& progress) {
  auto guard = lock();
  return ctx(exec_bound(db_,
                        "INSERT INTO ota_legacy_update (id, slot_state_json, progress_json, updated_at) "
                        "VALUES (1, ?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET "
                        "slot_state_json = excluded.slot_state_json, progress_json = excluded.progress_json, "
                        "updated_at = excluded.updated_at",
                        state.to_json(), progress.to_json(), zorvik::rfc3339(zorvik::now())),
             "save legacy update slot state and progress");
}

}  // namespace zorvik_agent::ota::install
