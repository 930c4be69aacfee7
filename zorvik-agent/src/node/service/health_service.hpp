#pragma once
// Asks every enabled plug-in node for its health, one after another, each in
// a child copy of the agent (`__node-health`) under a time limit. Only a
// change of a node's status is stored in data/registry.db and reported as a
// HealthReport on the health topic through the report outbox; a node whose
// status stays the same is reported once, however its detail changes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/workers.hpp"
#include "node_abi/records.hpp"

namespace zorvik_agent::outbox {
class Outbox;
}

namespace zorvik_agent::node {

// The wait between two passes: `period` plus a device-fixed offset below a
// tenth of it (first 8 bytes of SHA-256(device id), big-endian, modulo the
// whole seconds of period / 10, at least 1).
std::chrono::nanoseconds health_poll_wait(std::string_view device_id, std::chrono::nanoseconds period);

class NodeHealthService {
 public:
  static constexpr std::chrono::seconds kChildLimit{60};

  // `base` is the agent's base folder (data/registry.db); `topic` the full
  // health topic. Fails with "resolve current_exe for health".
  static zorvik::Result<std::shared_ptr<NodeHealthService>> create(std::shared_ptr<outbox::Outbox> store,
                                                                   std::filesystem::path base, std::string device_id,
                                                                   std::string topic);

  // The same with an explicit executable for the children and their limit (tests).
  static std::shared_ptr<NodeHealthService> with_executable(std::filesystem::path executable,
                                                            std::chrono::nanoseconds child_limit,
                                                            std::shared_ptr<outbox::Outbox> store,
                                                            std::filesystem::path base, std::string device_id,
                                                            std::string topic);

  // Runs poll_once every health_poll_wait(device id, period) on a thread of
  // its own ("zorvik-node-hlt"), which runs until `stop` or the service's
  // end; the first pass comes one wait after the start. Returns at once.
  static void start_periodic(const std::shared_ptr<NodeHealthService>& service, std::chrono::nanoseconds period);
  // Cuts the wait short and joins the thread; a pass under way finishes first.
  void stop();

  // One pass over the enabled rows of the registry, skipping the built-in
  // domains. Fails only when the registry cannot be opened or listed.
  zorvik::Status poll_once();

  NodeHealthService(std::filesystem::path executable, std::chrono::nanoseconds child_limit,
                    std::shared_ptr<outbox::Outbox> store, std::filesystem::path base, std::string device_id,
                    std::string topic);

 private:
  // The status and detail of one node as its health child reports them.
  node_abi::Health check(const std::string& domain) const;
  // Queues the HealthReport of a status change stored at `at`.
  void report_change(const std::string& domain, const node_abi::Health& health, const std::string& at);

  std::filesystem::path executable_;
  std::chrono::nanoseconds child_limit_;
  std::shared_ptr<outbox::Outbox> store_;
  std::filesystem::path base_;
  std::string device_id_;
  std::string topic_;
  zorvik::OwnedWorker periodic_;
};

}  // namespace zorvik_agent::node
