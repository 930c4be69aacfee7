// The replication's side of snapshot_upload.sh: one bootstrap snapshot of
// table "items" (rows streamed into the zstd compressor, the object saved as
// a pending upload, the URL request published), then the grant for it
// handled (one PUT to the loopback HTTPS server, finalize, completion).
// Prints "object <bytes> snapshot_ms <n> grant_ms <n> peak_rss_kib <n> start_rss_kib <n>"
// on standard error.
//   snapshot_upload_run <source-db> <state-db> <broker-url> <put-url> <ca-file>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "secondary/uploads.hpp"
#include "source/context.hpp"
#include "source/identity.hpp"
#include "transport/mqtt_transport.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;

namespace {

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

Status run(char** argv) {
  const long start_rss = status_kib("VmRSS:");
  auto mqtt = ZV_TRY(zorvik_core::transport::MqttTransport::create(argv[3], "snapshot-run", "", "",
                                                                   std::chrono::seconds(30), true, {}, 0));
  auto transport = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(mqtt));
  ZV_TRY(transport->connect());
  for (int i = 0; i < 2000 && !transport->is_connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SqliteReplicationConfig config;
  config.source_db_path = argv[1];
  auto store = ZV_TRY(state::StateStore::open(argv[2]));
  RuntimeBindings b(config.source_db_path, store, "bench", config, transport, {}, 131072);
  auto rw = ZV_TRY(open_runtime_source_rw(b));
  ZV_TRY(capture_source_identity(b, rw));
  const auto t0 = std::chrono::steady_clock::now();
  ZV_TRY(secondary::start_bootstrap_snapshot(b, "items"));
  const auto t1 = std::chrono::steady_clock::now();
  auto upload = ZV_TRY(store->pending_upload_for_table("items"));
  if (!upload) return fail("no pending upload");
  const std::size_t size = upload->object_data.size();
  wire::ControlMessage grant;
  grant.presigned_url = argv[4];
  grant.batch_id = upload->batch_id;
  upload.reset();
  ZV_TRY(secondary::handle_url_grant(b, grant, {.ca_cert_path = argv[5]}));
  const auto t2 = std::chrono::steady_clock::now();
  using ms = std::chrono::milliseconds;
  std::fprintf(stderr, "object %zu snapshot_ms %lld grant_ms %lld peak_rss_kib %ld start_rss_kib %ld\n", size,
               static_cast<long long>(std::chrono::duration_cast<ms>(t1 - t0).count()),
               static_cast<long long>(std::chrono::duration_cast<ms>(t2 - t1).count()), status_kib("VmHWM:"),
               start_rss);
  return transport->close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: snapshot_upload_run <source-db> <state-db> <broker-url> <put-url> <ca-file>\n");
    return 2;
  }
  auto st = run(argv);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().render().c_str());
    return 1;
  }
  return 0;
}
