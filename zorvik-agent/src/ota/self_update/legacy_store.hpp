#pragma once
// The older single-image update's records: the progress of the update under
// way, the state of the two slots and the image an in-place install
// replaced. Each is kept as the JSON text legacy_state.hpp writes, in the
// owner-only records file beside state.db (store/legacy_update_file.hpp),
// so that an update interrupted by the restart it exists for is still there
// to recover, commit or roll back.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "ota/self_update/legacy_state.hpp"
#include "store/database.hpp"
#include "store/legacy_update_file.hpp"

namespace zorvik_agent::ota::self_update::install {

enum class LegacyRecord {
  progress,        // UpdateProgress
  slot_state,      // SlotState
  previous_image,  // {"version": ..., "path": ...}, read by the in-place rollback
};

class LegacyUpdateStore {
 public:
  // The records beside the state.db that `database` has open; opening it
  // has moved any records the file itself still held into them.
  explicit LegacyUpdateStore(const std::shared_ptr<zorvik_agent::store::Database>& database)
      : path_(zorvik_agent::store::legacy_update_file_path(database->path())) {}

  // The record's text as stored; none when it was never written.
  zorvik::Result<std::optional<std::string>> load(LegacyRecord record);
  // Replaces the record's text and leaves the other two as they are.
  zorvik::Status save(LegacyRecord record, std::string_view json);

  // The records decoded; none when never written. A stored text that does
  // not decode is an error (and stays stored).
  zorvik::Result<std::optional<UpdateProgress>> load_progress();
  zorvik::Result<std::optional<SlotState>> load_slot_state();
  zorvik::Status save_progress(const UpdateProgress& progress) {
    return save(LegacyRecord::progress, progress.to_json());
  }
  zorvik::Status save_slot_state(const SlotState& state) { return save(LegacyRecord::slot_state, state.to_json()); }
  // Both in one write: a rollback's new slots never outlive a crash without
  // the progress that says the rollback is done, which would roll back again.
  zorvik::Status save_slot_state_and_progress(const SlotState& state, const UpdateProgress& progress);

 private:
  std::filesystem::path path_;
};

// The records' repository beside the database `repository` works on.
inline LegacyUpdateStore legacy_records_of(const zorvik_agent::store::Repository& repository) {
  return LegacyUpdateStore(repository.database());
}

}  // namespace zorvik_agent::ota::self_update::install
