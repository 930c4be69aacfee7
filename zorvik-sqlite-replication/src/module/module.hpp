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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "lib/config.hpp"
#include "lib/context.hpp"
#include "runtime/module.hpp"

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
  // Waits up to `timeout` for a payload; none when it ran out or the
  // channel was closed.
  std::optional<std::string> receive_for(std::chrono::nanoseconds timeout);
  void close();
  bool closed() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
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
  // A candidate is taken without a restart only while replication stays off
  // (no source before and none in the candidate); any other change restarts.
  Result<bool> validate_managed_profile(const zorvik_core::Profile& candidate,
                                        const zorvik_core::runtime::ConfigProvenance& provenance) override;
  Result<bool> apply_managed_profile(zorvik_core::ModuleContext& ctx, const zorvik_core::Profile& candidate,
                                     const zorvik_core::runtime::ConfigProvenance& provenance,
                                     const zorvik_core::runtime::DetailReporter& reporter) override;

  const SqliteReplicationConfig& configuration() const { return config_; }
  // The started sources' contexts, in source order.
  const std::vector<std::shared_ptr<RuntimeBindings>>& bindings() const { return bindings_; }

  struct Worker;
  using Senders = std::map<std::string, std::shared_ptr<ControlChannel>>;

 private:
  void join_workers();

  SqliteReplicationConfig config_;
  std::vector<std::shared_ptr<RuntimeBindings>> bindings_;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> senders_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<Senders> senders_ = std::make_shared<Senders>();
  bool subscribed_ = false;
  std::string control_topic_;
  std::shared_ptr<zorvik_core::transport::Transport> transport_;
};

class SqliteReplicationModuleFactory final : public zorvik_core::runtime::ModuleFactory {
 public:
  // Decodes and resolves the "sqlite-replication" section (absent: replication
  // off) and checks it as the module's init will; a bad section is the error.
  Result<std::unique_ptr<zorvik_core::runtime::Module>> build(const zorvik_core::Profile& profile) const override;
};

}  // namespace zorvik::sqlite_replication
