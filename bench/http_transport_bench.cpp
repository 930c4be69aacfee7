// The HTTP transports against a loopback HTTPS server: polling-transport
// publishes (one POST each over a reused connection) beside a fresh client per
// publish, streamed download throughput with small reads, and upload
// throughput.

#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "testing/https_server.hpp"
#include "transport/http_data_transport.hpp"
#include "transport/http_polling_transport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zorvik_core;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::HttpsServer;

HttpsServer& server() {
  static std::unique_ptr<HttpsServer> s = [] {
    auto started = HttpsServer::start();
    if (!started) std::abort();
    auto srv = std::move(*started);
    srv->handle("GET", "/api/devices/*", [](const HttpRequest&) { return HttpResponse{200, "[]"}; });
    srv->handle("POST", "/api/devices/*", [](const HttpRequest&) { return HttpResponse{204, ""}; });
    srv->handle("PUT", "/upload", [](const HttpRequest&) { return HttpResponse{201, ""}; });
    static const std::string big(64 << 20, 'a');
    srv->handle("GET", "/artefact", [](const HttpRequest&) { return HttpResponse{200, big}; });
    return srv;
  }();
  return *s;
}

TlsConnectionConfig trust() {
  TlsConnectionConfig tls;
  tls.ca_cert_path = server().ca_cert_path().string();
  return tls;
}

datatransport::DataTransportConfig data_config() {
  datatransport::DataTransportConfig c;
  c.tls = trust();
  c.request_timeout = 30s;
  return c;
}

void BM_PollingPublishReusedConnection(benchmark::State& state) {
  auto t = transport::HttpPollingTransport::create("bench", server().base_url(), 1h, 5s, trust()).value();
  if (!t->connect()) state.SkipWithError("connect failed");
  std::string payload(state.range(0), 'p');
  for (auto _ : state)
    if (!t->publish("bench/topic", payload)) state.SkipWithError("publish failed");
  state.SetItemsProcessed(state.iterations());
  server().clear_requests();
}
BENCHMARK(BM_PollingPublishReusedConnection)->Arg(64)->Arg(16 << 10)->UseRealTime();

// The yardstick: a new client (new TLS connection) for every message.
void BM_PollingPublishFreshClient(benchmark::State& state) {
  std::string payload(state.range(0), 'p');
  for (auto _ : state) {
    auto t = transport::HttpPollingTransport::create("bench", server().base_url(), 1h, 5s, trust()).value();
    if (!t->connect() || !t->publish("bench/topic", payload)) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
  server().clear_requests();
}
BENCHMARK(BM_PollingPublishFreshClient)->Arg(64)->UseRealTime();

void BM_DownloadStreamed(benchmark::State& state) {
  auto t = datatransport::HttpDataTransport::create(data_config()).value();
  std::array<char, 16 << 10> buf;
  std::size_t total = 0;
  for (auto _ : state) {
    auto r = t->download(server().url("/artefact"));
    if (!r) {
      state.SkipWithError("download failed");
      break;
    }
    for (;;) {
      auto n = (*r)->read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  server().clear_requests();
}
BENCHMARK(BM_DownloadStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload(benchmark::State& state) {
  auto t = datatransport::HttpDataTransport::create(data_config()).value();
  std::string body(state.range(0), 'u');
  for (auto _ : state)
    if (!t->upload(server().url("/upload"), body, "application/octet-stream")) state.SkipWithError("upload failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  server().clear_requests();
}
BENCHMARK(BM_Upload)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
