#pragma once
// The single-image update's records, kept beside state.db in a file of their
// own (data/legacy-update.json), so that state.db keeps the file format every
// agent of its schema version opens. Each record is the text its owner wrote,
// kept byte for byte; the file is owner-only and only ever replaced whole.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace zorvik_agent::store {

struct LegacyUpdateRecords {
  std::optional<std::string> progress;
  std::optional<std::string> slot_state;
  std::optional<std::string> previous_image;
  bool operator==(const LegacyUpdateRecords&) const = default;
};

// The records file beside `state_db`: <folder of state_db>/legacy-update.json.
std::filesystem::path legacy_update_file_path(const std::filesystem::path& state_db);

// What the file holds; no record when it does not exist. A file that is not
// such a record set is an error, and stays as it is.
zorvik::Result<LegacyUpdateRecords> read_legacy_update_file(const std::filesystem::path& path);

// Reads the file, lets `change` change the records and replaces the file
// with them (mode 0600). The writers of one process take turns, so that no
// change made meanwhile is lost; a file that does not read is not replaced.
zorvik::Status update_legacy_update_file(const std::filesystem::path& path,
                                         const std::function<void(LegacyUpdateRecords&)>& change);

}  // namespace zorvik_agent::store
