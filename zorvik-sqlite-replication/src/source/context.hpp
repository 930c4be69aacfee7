#pragma once
// The context of one replicated source: its configuration, state store and
// the runtime's shared handles, with the few pieces of run state that the
// worker and the managed operations share. Shared by reference counting.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/locked.hpp"
#include "runtime/event_bus.hpp"
#include "source/config.hpp"
#include "sqlite_replication_engine/watcher.hpp"
#include "state/state_store.hpp"

namespace zorvik_core {
class ModuleContext;
namespace transport {
class Transport;
}
}  // namespace zorvik_core

namespace zorvik::sqlite_replication {

// Runs a source thread's body; a poisoned lock met on the way ends the body
// and is logged. Returns the lock's message then, none when the body returned.
template <class F>
std::optional<std::string> run_source_thread(F&& body);

struct RuntimeBindings {
  RuntimeBindings(std::string source_path, std::shared_ptr<state::StateStore> state, std::string root_topic,
                  SqliteReplicationConfig config, std::shared_ptr<zorvik_core::transport::Transport> transport,
                  zorvik_core::runtime::EventBus events, std::uint64_t max_payload_bytes);

  // What the runtime hands a module call supplies the root topic, transport,
  // event bus and payload limit.
  static std::shared_ptr<RuntimeBindings> from_context(const zorvik_core::ModuleContext& context,
                                                       SqliteReplicationConfig config,
                                                       std::shared_ptr<state::StateStore> state);

  const std::string source_path;
  const std::shared_ptr<state::StateStore> state;
  const std::string root_topic;
  const SqliteReplicationConfig config;
  const std::shared_ptr<zorvik_core::transport::Transport> transport;
  const zorvik_core::runtime::EventBus events;
  const std::uint64_t max_payload_bytes;

  // Tables whose schema was decided on in this run.
  zorvik::Locked<std::set<std::string>> schema_sent{"schema sent set lock poisoned"};
  zorvik::Locked<std::optional<zorvik::sqlite_replication_engine::SourceChangeWatcher>> change_watcher{
      "change watcher lock poisoned"};
  // The last error that makes the worker unhealthy.
  zorvik::Locked<std::optional<std::string>> fatal_error{"fatal error lock"};
  // Table to the highest row id that telemetry may read while capture is frozen.
  zorvik::Locked<std::map<std::string, std::int64_t>> telemetry_freeze_bounds{"telemetry freeze bounds lock"};
  // Table to the capture installed in this run ("rows:" or "telemetry:"
  // and the schema hash), so that a pass over an unchanged table writes
  // nothing to the source.
  zorvik::Locked<std::map<std::string, std::string>> installed_capture{"installed capture lock"};
  // Batches whose PUT is queued or under way beside the worker.
  zorvik::Locked<std::set<std::string>> uploads_under_way{"uploads under way lock"};
  // Tables that cannot be captured (a virtual table, one without an explicit
  // primary key) to the reason, as the last reconcile pass found them; every
  // other table is captured as usual.
  zorvik::Locked<std::map<std::string, std::string>> left_out{"left out tables lock"};
  // While set the worker does not flush.
  std::atomic<bool> frozen{false};

  std::optional<std::string> current_fatal_error() {
    return fatal_error.with([](std::optional<std::string>& e) { return e; });
  }
  void set_fatal_error(std::optional<std::string> error) {
    fatal_error.with([&](std::optional<std::string>& e) { e = std::move(error); });
  }
  // True when `table` was not in the set before.
  bool mark_schema_sent(std::string_view table) {
    return schema_sent.with([&](std::set<std::string>& s) { return s.emplace(table).second; });
  }
  bool is_schema_sent(std::string_view table) {
    return schema_sent.with([&](std::set<std::string>& s) { return s.contains(std::string(table)); });
  }
  void clear_schema_sent() {
    schema_sent.with([](std::set<std::string>& s) { s.clear(); });
  }
  std::optional<std::int64_t> freeze_bound(std::string_view table) {
    return telemetry_freeze_bounds.with([&](std::map<std::string, std::int64_t>& m) -> std::optional<std::int64_t> {
      auto it = m.find(std::string(table));
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }
  void set_freeze_bounds(std::map<std::string, std::int64_t> bounds) {
    telemetry_freeze_bounds.with([&](std::map<std::string, std::int64_t>& m) { m = std::move(bounds); });
  }
  void clear_freeze_bounds() {
    telemetry_freeze_bounds.with([](std::map<std::string, std::int64_t>& m) { m.clear(); });
  }
  bool upload_under_way(std::string_view batch_id) {
    return uploads_under_way.with([&](std::set<std::string>& s) { return s.contains(std::string(batch_id)); });
  }
  void freeze() { frozen.store(true, std::memory_order_seq_cst); }
  std::map<std::string, std::string> left_out_tables() {
    return left_out.with([](std::map<std::string, std::string>& m) { return m; });
  }
  bool is_left_out(std::string_view table) {
    return left_out.with([&](std::map<std::string, std::string>& m) { return m.contains(std::string(table)); });
  }
  void unfreeze() { frozen.store(false, std::memory_order_seq_cst); }
  bool is_frozen() const { return frozen.load(std::memory_order_seq_cst); }
};

void log_source_thread_stop(std::string_view message);

template <class F>
std::optional<std::string> run_source_thread(F&& body) {
  try {
    std::forward<F>(body)();
    return std::nullopt;
  } catch (const zorvik::LockPoisoned& e) {
    log_source_thread_stop(e.what());
    return std::string(e.what());
  }
}

}  // namespace zorvik::sqlite_replication
