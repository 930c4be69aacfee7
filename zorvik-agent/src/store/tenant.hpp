#pragma once
// The device's tenant: one row of state.db that every facility stamps on the
// rows it sends to the cloud.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_agent::store {

class Database;

struct TenantStamp {
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> fleet_id;
  bool operator==(const TenantStamp&) const = default;
};

zorvik::Status refresh_tenant(Database& db, const std::optional<std::string>& project_id,
                              const std::optional<std::string>& fleet_id);
// The device id with the stored project and fleet; a missing row or a failed
// read leaves both absent.
TenantStamp tenant_stamp(Database& db, std::string_view device_id);

}  // namespace zorvik_agent::store
