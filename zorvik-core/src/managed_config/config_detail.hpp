#pragma once
// Per-source progress records that modules report while a managed
// configuration is prepared or applied.

#include <string>

namespace zorvik_core::managed_config {

enum class DetailState { waiting_for_table, waiting_for_source, snapshotting, ready, failed };

struct ConfigDetail {
  std::string source_alias;
  std::string source_table;
  DetailState state = DetailState::waiting_for_table;
  std::string error;
  std::string error_code;  // left out of the wire form when empty

  bool operator==(const ConfigDetail&) const = default;
};

}  // namespace zorvik_core::managed_config
