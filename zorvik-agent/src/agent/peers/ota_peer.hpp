#pragma once
// OTA as a peer of the agent: its tables over the shared outbox and trust,
// the self-update trial this process may be part of, the window and
// retention topics, the engine with its workers and control topics, the
// trial's confirmation and the prestager.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/peers/peer.hpp"
#include "ota/engine/settings.hpp"
#include "outbox/drainer.hpp"

namespace zorvik_agent::ota::state {
class OtaStateStore;
}
namespace zorvik_agent::ota::engine {
class OtaEngine;
}
namespace zorvik_agent::ota::windows {
class WindowSetHandler;
}
namespace zorvik_agent::ota::engine::prestage {
class Prestager;
}
namespace zorvik_agent::ota::download {
class DataDownloader;
}
namespace zorvik_agent::ota::self_update::bootstrap {
class AgentBootstrap;
class StartGate;
}  // namespace zorvik_agent::ota::self_update::bootstrap
namespace zorvik_agent::trust {
class TrustStore;
}

namespace zorvik_agent::agent {

class InventoryPeer;
class NodeHostPeer;

class OtaPeer final : public Peer {
 public:
  OtaPeer(ota::config::OtaConfig config, ota::engine::OtaTopics topics);
  ~OtaPeer() override;

  std::string_view name() const override { return "ota"; }

  // Its tables over the shared outbox and trust; the self-update trial
  // settled (a trial that must end this process fails the start); a session
  // an earlier self-update left open closed.
  zorvik::Status open(zorvik_core::ModuleContext& ctx, std::shared_ptr<outbox::Outbox> outbox,
                      std::shared_ptr<trust::TrustStore> trust);
  // The device-addressed window and retention topics.
  zorvik::Status start_handlers(zorvik_core::ModuleContext& ctx, const std::string& platform_id);
  // The engine, complete with every service it uses; it starts nothing.
  void build_engine(zorvik_core::ModuleContext& ctx, const InventoryPeer& inventory, const NodeHostPeer& node_host);
  // The plan, URL, cancel and release topics.
  zorvik::Status subscribe(zorvik_core::ModuleContext& ctx);
  // What OTA does in every turn of the outbox's drainer.
  std::vector<outbox::Drainer::TurnWork> outbox_turn_work() const;
  // Settles what an earlier process left half done, then the engine's
  // workers, the trial's confirmation and the prestager.
  zorvik::Status start(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status stop(zorvik_core::ModuleContext& ctx) override;
  zorvik::Status health() const override;

  // On a connect: the engine's enumeration, and the trial's confirmation
  // (only once the start gate has settled).
  void publish_enumerate_on_connect() const;
  void confirm_on_connect() const;

  const std::shared_ptr<ota::state::OtaStateStore>& state() const { return state_; }
  // Null until the engine is built.
  const std::shared_ptr<ota::engine::OtaEngine>& engine() const { return engine_; }
  const std::string& service_name() const { return service_name_; }

 private:
  std::shared_ptr<ota::self_update::bootstrap::AgentBootstrap> make_bootstrap(zorvik_core::ModuleContext& ctx) const;

  ota::config::OtaConfig config_;
  ota::engine::OtaTopics topics_;
  std::shared_ptr<ota::state::OtaStateStore> state_;
  std::string service_name_;
  std::shared_ptr<ota::windows::WindowSetHandler> window_handler_;
  std::shared_ptr<ota::download::DataDownloader> downloader_;
  std::shared_ptr<ota::engine::OtaEngine> engine_;
  std::shared_ptr<const ota::self_update::bootstrap::AgentBootstrap> confirmer_;
  std::chrono::steady_clock::time_point gate_created_;
  std::shared_ptr<ota::self_update::bootstrap::StartGate> gate_;
  std::unique_ptr<ota::engine::prestage::Prestager> prestager_;
  bool subscribed_ = false;
  // The self-update confirmation watch; asked to stop and joined on destruction.
  std::jthread confirm_watch_;
};

}  // namespace zorvik_agent::agent
