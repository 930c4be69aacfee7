#pragma once
// The per-table keys of the state store's `meta` table.

#include <string>
#include <string_view>

namespace zorvik::sqlite_replication::state::detail {

// The prefix followed directly by the table name.
inline std::string key_for(std::string_view prefix, std::string_view table) {
  std::string k(prefix);
  k += table;
  return k;
}

}  // namespace zorvik::sqlite_replication::state::detail
