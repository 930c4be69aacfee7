#pragma once
// Rows put into the outbox and read back as the drainer reads them, for the
// tests of the outbox and of the owners of its rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outbox/outbox.hpp"

namespace zorvik_agent::testing {

// A report on "t/report"; its row id, or -1 after a failure the test has
// been told about.
inline std::int64_t insert_report(outbox::Outbox& outbox, const store::TenantStamp& tenant,
                                  const std::optional<std::string>& deployment_id, bool terminal,
                                  const std::string& payload = "{}") {
  auto id = outbox.outbox_insert("t/report", payload, tenant, deployment_id, terminal);
  EXPECT_TRUE(id) << id.error().render();
  return id.value_or(-1);
}

// The ids of the rows due now, in send order.
inline std::vector<std::int64_t> due_ids(outbox::Outbox& outbox, std::int64_t limit = 32) {
  auto rows = outbox.outbox_drain_due(limit);
  EXPECT_TRUE(rows) << rows.error().render();
  std::vector<std::int64_t> ids;
  for (const auto& r : rows.value_or(std::vector<outbox::OutboxRow>{})) ids.push_back(r.id);
  return ids;
}

}  // namespace zorvik_agent::testing
