#include "ota/self_update/legacy_store.hpp"

#include <fmt/format.h>

namespace zorvik_agent::ota::self_update::install {

using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;
using zorvik_agent::store::LegacyUpdateRecords;

namespace {

std::optional<std::string>& field_of(LegacyUpdateRecords& records, LegacyRecord record) {
  switch (record) {
    case LegacyRecord::progress:
      return records.progress;
    case LegacyRecord::slot_state:
      return records.slot_state;
    case LegacyRecord::previous_image:
      return records.previous_image;
  }
  return records.progress;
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
  auto records =
      ZV_TRY_CTX(store::read_legacy_update_file(path_), fmt::format("load legacy update {}", name_of(record)));
  return std::move(field_of(records, record));
}

Status LegacyUpdateStore::save(LegacyRecord record, std::string_view json) {
  return with_context(store::update_legacy_update_file(
                          path_, [&](LegacyUpdateRecords& records) { field_of(records, record) = std::string(json); }),
                      fmt::format("save legacy update {}", name_of(record)));
}

Result<std::optional<UpdateProgress>> LegacyUpdateStore::load_progress() {
  return decoded<UpdateProgress>(load(LegacyRecord::progress));
}

Result<std::optional<SlotState>> LegacyUpdateStore::load_slot_state() {
  return decoded<SlotState>(load(LegacyRecord::slot_state));
}

Status LegacyUpdateStore::save_slot_state_and_progress(const SlotState& state, const UpdateProgress& progress) {
  return with_context(store::update_legacy_update_file(path_,
                                                       [&](LegacyUpdateRecords& records) {
                                                         records.slot_state = state.to_json();
                                                         records.progress = progress.to_json();
                                                       }),
                      "save legacy update slot state and progress");
}

}  // namespace zorvik_agent::ota::self_update::install
