// One device-status read by the helper beside a bare libcurl GET of the same
// address with the same bearer from the same loopback TLS server, each on a
// new connection (as every background sync is a new process):
//   - fetchDeviceCloud: a new client, the GET with the assistants and the
//     account asked for, and the strict parse of the answer;
//   - libcurl: a new easy handle trusting the server's CA, the GET, the body
//     collected into a string.
// The cloud addresses of a test build point at port 443 of loopback, so the
// program binds it (run as root; it waits for its turn at the port). Run
// with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=9 so that the peers take turns under the same load.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "install/device_status.hpp"
#include "session/cloud_addresses.hpp"
#include "session/environment.hpp"
#include "session/live_network_client.hpp"
#include "testing/https_server.hpp"

namespace {

using zorvik::lumbra::DeviceStatus;
using zorvik::lumbra::LumbraToken;

const std::string kToken = std::string(zorvik::lumbra::kStatusTokenPrefix) + std::string(43, 'B');

// The service's answer: connected, two assistants and the account.
std::string answer() {
  const nlohmann::json assistant{{"name", "Claude Desktop"},
                                 {"brand", "claude"},
                                 {"level", "chosen"},
                                 {"capabilities", {"files", "terminal", "browser"}},
                                 {"lastUsed", 1'800'000'000}};
  const nlohmann::json full{{"name", "Agent"},
                            {"brand", nullptr},
                            {"level", "full"},
                            {"capabilities", nlohmann::json::array()},
                            {"lastUsed", nullptr}};
  return nlohmann::json{
      {"bindingId", "bind-1"},           {"cloudStatus", "connected"},
      {"accessPaused", false},           {"capabilitiesReady", true},
      {"assistants", {assistant, full}}, {"account", {{"email", "ann@example.com"}, {"organization", "Example Inc"}}}}
      .dump();
}

zorvik::testing::HttpsServer& server() {
  static const std::unique_ptr<zorvik::testing::HttpsServer> s = [] {
    auto started = zorvik::testing::HttpsServer::start({.port = 443});
    if (!started) throw std::runtime_error(started.error().render());
    const std::string body = answer();
    (*started)->handle("GET", "/api/device-status", [body](const zorvik::testing::HttpRequest&) {
      return zorvik::testing::HttpResponse{.body = body, .content_type = "application/json"};
    });
    return std::move(*started);
  }();
  return *s;
}

void BM_HelperDeviceStatus(benchmark::State& state) {
  auto& s = server();
  zorvik::lumbra::LumbraEnvironment env;
  const LumbraToken token{"bind-1", kToken, 1'800'003'600, DeviceStatus::url()};
  for (auto _ : state) {
    env.http = std::make_shared<zorvik::lumbra::LiveNetworkClient>(s.ca_cert_path().string());
    const auto report = zorvik::lumbra::fetchDeviceCloud(env, token, true);
    if (report.cloud != "connected" || !report.assistants || !report.account) {
      state.SkipWithError("the status was not read");
      break;
    }
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_HelperDeviceStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t n, void* to) {
  static_cast<std::string*>(to)->append(data, size * n);
  return size * n;
}

void BM_CurlDeviceStatus(benchmark::State& state) {
  auto& s = server();
  const std::string ca = s.ca_cert_path().string();
  const std::string url = zorvik::lumbra::askingStatus(DeviceStatus::url());
  const std::string bearer = "Authorization: Bearer " + kToken;
  for (auto _ : state) {
    std::string body;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 12L);
    const CURLcode done = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (done != CURLE_OK || status != 200) {
      state.SkipWithError("curl failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_CurlDeviceStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
