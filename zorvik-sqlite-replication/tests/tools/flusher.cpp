// The replication side of the delivery crash tests: a separate process that
// captures the writer's tables and flushes their row batches to a broker in
// a loop, so that a test can kill it at any moment.
//
//   zorvik-replication-flusher <source-db> <state-db> <broker-url> <stop-file>
//
// Installs row capture on "kinds" and "pairs", then flushes both tables
// again and again, printing "pass <n>" after each pass, until <stop-file>
// exists and nothing is left to deliver; then exits 0. Any failure other
// than a failed delivery is printed on standard error and ends it with 1.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "flush/rows.hpp"
#include "source/catalog.hpp"
#include "source/context.hpp"
#include "source/identity.hpp"
#include "transport/mqtt_transport.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;

namespace {

constexpr std::size_t kMaxPayload = 8 * 1024 * 1024;
constexpr const char* kTables[] = {"kinds", "pairs"};

Result<bool> drained(RuntimeBindings& b, sqlite::Database& rw) {
  for (const char* t : kTables) {
    if (ZV_TRY(journal_stats(rw, t)).row_count > 0) return false;
    if (ZV_TRY(b.state->outgoing_intent(t))) return false;
  }
  return true;
}

Status run(const std::filesystem::path& source, const std::filesystem::path& state, const std::string& broker,
           const std::filesystem::path& stop) {
  auto mqtt = ZV_TRY(zorvik_core::transport::MqttTransport::create(broker, "flusher", "", "", std::chrono::seconds(30),
                                                                   true, {}, kMaxPayload));
  auto transport = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(mqtt));
  ZV_TRY(transport->connect());
  SqliteReplicationConfig config;
  config.source_db_path = source.string();
  auto store = ZV_TRY(state::StateStore::open(state));
  RuntimeBindings b(config.source_db_path, store, "root", config, transport, {}, kMaxPayload);
  auto rw = ZV_TRY(open_runtime_source_rw(b));
  auto ro = ZV_TRY(capture_source_identity(b, rw));
  for (const char* t : kTables) ZV_TRY(install_rows_for_runtime(b, rw, t));
  for (long pass = 1;; ++pass) {
    bool delivered = true;
    for (const char* t : kTables) {
      // A delivery that fails (the broker away) is tried again next pass.
      if (auto st = flush::flush_rows(b, rw, ro, t); !st) delivered = false;
    }
    std::printf("pass %ld\n", pass);
    std::fflush(stdout);
    if (delivered && std::filesystem::exists(stop) && ZV_TRY(drained(b, rw))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return transport->close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zorvik-replication-flusher <source-db> <state-db> <broker-url> <stop-file>\n");
    return 2;
  }
  auto st = run(argv[1], argv[2], argv[3], argv[4]);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().render().c_str());
    return 1;
  }
  return 0;
}
