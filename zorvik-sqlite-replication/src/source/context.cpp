#include "source/context.hpp"

#include "common/log.hpp"
#include "runtime/module_context.hpp"
#include "security/security_policy.hpp"

namespace zorvik::sqlite_replication {

RuntimeBindings::RuntimeBindings(std::string source_path_, std::shared_ptr<state::StateStore> state_,
                                 std::string root_topic_, SqliteReplicationConfig config_,
                                 std::shared_ptr<zorvik_core::transport::Transport> transport_,
                                 zorvik_core::runtime::EventBus events_, std::uint64_t max_payload_bytes_)
    : source_path(std::move(source_path_)),
      state(std::move(state_)),
      root_topic(std::move(root_topic_)),
      config(std::move(config_)),
      transport(std::move(transport_)),
      events(std::move(events_)),
      max_payload_bytes(max_payload_bytes_) {}

std::shared_ptr<RuntimeBindings> RuntimeBindings::from_context(const zorvik_core::ModuleContext& context,
                                                               SqliteReplicationConfig config,
                                                               std::shared_ptr<state::StateStore> state) {
  std::string path = config.source_db_path;
  return std::make_shared<RuntimeBindings>(std::move(path), std::move(state), context.config().root_topic,
                                           std::move(config), context.transport(), context.events(),
                                           context.security().max_payload_bytes);
}

void log_source_thread_stop(std::string_view message) {
  log::error("sqlite_replication::context", "source thread stopped", {{"error", std::string(message)}});
}

}  // namespace zorvik::sqlite_replication
