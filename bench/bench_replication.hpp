#pragma once
// Shared pieces of the replication benchmarks that deliver a prepared
// source's journal.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "bench_must.hpp"
#include "source/context.hpp"
#include "transport/transport.hpp"

namespace zorvik::bench {

// A fresh copy of `prepared`/source.db in `prepared`/run, bound to a fresh
// state store beside it and delivering through `transport`.
inline std::shared_ptr<sqlite_replication::RuntimeBindings> fresh_run(
    const std::filesystem::path& prepared, std::shared_ptr<zorvik_core::transport::Transport> transport,
    std::uint64_t max_payload) {
  namespace fs = std::filesystem;
  const fs::path run = prepared / "run";
  fs::remove_all(run);
  fs::create_directories(run);
  fs::copy_file(prepared / "source.db", run / "source.db");
  sqlite_replication::SqliteReplicationConfig config;
  config.source_db_path = (run / "source.db").string();
  auto store = must(sqlite_replication::state::StateStore::open(run / "state.db"));
  return std::make_shared<sqlite_replication::RuntimeBindings>(config.source_db_path, store, "bench", config,
                                                               std::move(transport), zorvik_core::runtime::EventBus{},
                                                               max_payload);
}

}  // namespace zorvik::bench
