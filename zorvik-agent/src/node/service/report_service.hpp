#pragma once
// The device's node catalogue (every registry row with its parsed
// capabilities and its domain's schedules) published on node/report/registry
// through the report outbox. The cloud takes each report as the complete
// list of the device's nodes, so an empty catalogue is never sent.

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/workers.hpp"
#include "node_abi/records.hpp"

namespace zorvik_agent::outbox {
class Outbox;
}

namespace zorvik_agent::node {

class NodeReportService {
 public:
  // `base` is the agent's base folder (data/registry.db, nodes/schedule.db);
  // `topic` the full report topic.
  NodeReportService(std::filesystem::path base, std::string device_id, std::string topic,
                    std::shared_ptr<outbox::Outbox> store);

  // Builds the catalogue afresh and queues one report; "empty node registry
  // report" when there is no node.
  zorvik::Status publish();

  // The catalogue as publish would send it (without queueing it).
  zorvik::Result<node_abi::NodeRegistryReport> build_report();

  // Publishes once on a thread of its own ("zorvik-node-rpt") after the
  // device's boot delay, unless `stop` comes first.
  static void start_boot_push(const std::shared_ptr<NodeReportService>& service);
  // Cuts the boot delay short (nothing is published then) and joins the
  // thread; a publish under way finishes first.
  void stop();

  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
  std::string device_id_;
  std::string topic_;
  std::shared_ptr<outbox::Outbox> store_;
  zorvik::OwnedWorker boot_push_;
};

}  // namespace zorvik_agent::node
