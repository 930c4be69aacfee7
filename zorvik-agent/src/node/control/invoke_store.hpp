#pragma once
// The node host's record of the cloud's invocations in state.db: each
// request id claimed once, with the result it produced, so that a delivery
// the broker repeats gets the first result instead of a second run. Results
// go out through the outbox.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "outbox/outbox.hpp"
#include "store/database.hpp"

namespace zorvik_agent::node::control {

using zorvik::Result;
using zorvik::Status;
using zorvik_agent::store::TenantStamp;

struct NodeInvokeDedupState {
  enum class Kind : std::uint8_t { NotSeen, SeenNoResult, SeenWithResult };
  Kind kind = Kind::NotSeen;
  std::string result_json;  // with SeenWithResult
  bool operator==(const NodeInvokeDedupState&) const = default;
};

class NodeInvokeStore : public zorvik_agent::store::Repository {
 public:
  explicit NodeInvokeStore(std::shared_ptr<outbox::Outbox> outbox);

  NodeInvokeStore(const NodeInvokeStore&) = delete;
  NodeInvokeStore& operator=(const NodeInvokeStore&) = delete;

  const std::shared_ptr<outbox::Outbox>& outbox() const { return outbox_; }

  // Claims the request id: true when it was new, false when it was seen before.
  Result<bool> node_invoke_seen(std::string_view request_id);
  // The claim and the prune of ids older than `retention_days` in one
  // transaction, whose commit does not wait for the disk; true when the id
  // was new.
  Result<bool> node_invoke_admit(std::string_view request_id, std::int64_t retention_days);
  Result<NodeInvokeDedupState> node_invoke_lookup(std::string_view request_id);
  Status node_invoke_record_result(std::string_view request_id, std::string_view result_json);
  // Stores the result and queues its delivery (held for `hold`) in one transaction; returns the outbox row id.
  Result<std::int64_t> node_invoke_complete(std::string_view request_id, std::string_view result_json,
                                            std::string_view topic, const TenantStamp& tenant,
                                            std::chrono::nanoseconds hold);
  Result<std::int64_t> prune_node_invoke_dedup(std::int64_t days);
  // Drops the request id's claim, so that it can be claimed again.
  Status node_invoke_forget(std::string_view request_id);

 private:
  std::shared_ptr<outbox::Outbox> outbox_;
};

}  // namespace zorvik_agent::node::control
