#pragma once
// The runtime module "sqlite-replication": one worker thread per configured
// source database that keeps its capture set up, notices the source's
// changes, flushes them and carries out the cloud's controls, which the
// control topic's handler hands to each source's bounded channel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "runtime/module.hpp"
#include "source/config.hpp"
#include "source/context.hpp"

namespace zorvik::sqlite_replication {

inline constexpr std::string_view kModuleName = "sqlite-replication";
inline constexpr std::size_t kControlChannelCapacity = 64;

// A bounded queue of control payloads from the transport's thread to one
// worker. Offering never blocks; once closed, nothing more is accepted and a
// waiting receiver wakes.
class ControlChannel {
 public:
  explicit ControlChannel(std::size_t capacity = kControlChannelCapacity) : capacity_(capacity) {}

  // False when the channel is full or closed: the payload is dropped.
  bool try_send(std::string payload);
  std::optional<std::string> try_receive();
  // Waits up to `timeout` for a payload; none when it ran out, the channel
  // was closed or woken. A channel that no sender holds any more still waits
  // the whole time.
  std::optional<std::string> receive_for(std::chrono::nanoseconds timeout);
  // Ends the receiver's current or next wait without a payload.
  void wake();
  void close();
  bool closed() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool woken_ = false;
};

// Points of a worker's turn where a test steps in; each is called on the
// worker's thread with the source's path.
struct WorkerHooks {
  // At the end of every turn, before its wait.
  std::function<void(const std::string& source_path)> turn_ended;
  // On an identity turn, after the new read connection took its view of the
  // source's commits and before the old connection's last look.
  std::function<void(const std::string& source_path)> between_connections;
};

// How many turns lie between two checks of the source's identity: about 30 s
// worth, at least one.
std::uint64_t identity_period(std::chrono::nanoseconds turn);

class SqliteReplicationModule final : public zorvik_core::runtime::Module {
 public:
  explicit SqliteReplicationModule(SqliteReplicationConfig config);
  ~SqliteReplicationModule() override;

  std::string name() const override { return std::string(kModuleName); }
  Status init(zorvik_core::ModuleContext& ctx) override;
  Status start(zorvik_core::ModuleContext& ctx) override;
  Status stop(zorvik_core::ModuleContext& ctx) override;
  Status managed_health(zorvik_core::ModuleContext& ctx) override;
  Result<std::vector<zorvik_core::runtime::ConfigDetail>> managed_details(zorvik_core::ModuleContext& ctx) override;
  Status prepare_managed_disable(zorvik_core::ModuleContext& ctx) override;
  // Freezes and drains every running source for the candidate; true when the
  // cutover must wait (an upload of a kept table waits for its URL grant, or
  // work was still pending when the drain gave up), capture then resumed.
  Result<bool> prepare_managed_cutover(zorvik_core::ModuleContext& ctx, const zorvik_core::Profile& candidate,
                                       const zorvik_core::runtime::ConfigProvenance& provenance,
                                       const zorvik_core::runtime::DetailReporter& reporter) override;
  // A candidate whose section is valid is always taken live; a bad one is
  // the error.
  Result<bool> validate_managed_profile(const zorvik_core::Profile& candidate,
                                        const zorvik_core::runtime::ConfigProvenance& provenance) override;
  // Restarts under the candidate, or under the previous configuration again
  // when the candidate's start fails; then removes the capture of the
  // sources it dropped.
  Result<bool> apply_managed_profile(zorvik_core::ModuleContext& ctx, const zorvik_core::Profile& candidate,
                                     const zorvik_core::runtime::ConfigProvenance& provenance,
                                     const zorvik_core::runtime::DetailReporter& reporter) override;

  // For tests: the hooks of the workers that later starts begin.
  void set_worker_hooks(WorkerHooks hooks) { hooks_ = std::make_shared<const WorkerHooks>(std::move(hooks)); }

  const SqliteReplicationConfig& configuration() const { return config_; }
  // The started sources' contexts, in source order.
  const std::vector<std::shared_ptr<RuntimeBindings>>& bindings() const { return bindings_; }

  struct Worker;
  using Senders = std::map<std::string, std::shared_ptr<ControlChannel>>;

 private:
  // Every worker's channel closed (a replaced one too), so that each wait ends.
  void close_channels();
  void join_workers();
  // The workers of the configuration in force; a failure leaves the ones
  // already begun running, for `stop` to end.
  Status start_sources(zorvik_core::ModuleContext& ctx);
  // The candidate's configuration as apply will run it.
  Result<SqliteReplicationConfig> candidate_config(const zorvik_core::Profile& candidate,
                                                   const zorvik_core::runtime::ConfigProvenance& provenance) const;

  SqliteReplicationConfig config_;
  std::vector<std::shared_ptr<RuntimeBindings>> bindings_;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> senders_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<Senders> senders_ = std::make_shared<Senders>();
  bool subscribed_ = false;
  std::string control_topic_;
  std::shared_ptr<zorvik_core::transport::Transport> transport_;
  std::filesystem::path data_dir_;
  std::shared_ptr<const WorkerHooks> hooks_;
  // Set when the previous configuration could not be started again after a
  // failed apply; cleared by the next start that succeeds.
  std::optional<std::string> restart_failure_;
};

class SqliteReplicationModuleFactory final : public zorvik_core::runtime::ModuleFactory {
 public:
  // Decodes and resolves the "sqlite-replication" section (absent: replication
  // off) and checks it as the module's init will; a bad section is the error.
  Result<std::unique_ptr<zorvik_core::runtime::Module>> build(const zorvik_core::Profile& profile) const override;
};

}  // namespace zorvik::sqlite_replication
