// The desktop app's view from a full helper status beside nlohmann::json
// reading and writing the same status text:
//   - view: the status read into its record, stored in the app state, the
//     view built from it and written as the JSON the page gets;
//   - nlohmann: the same text parsed into a tree and dumped again.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=9 so that the two take turns under the same load.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lumbra_app/lumbra.hpp"

namespace {

using namespace zorvik::desktop;

// A status as the helper prints it on an enrolled install with assistants,
// an account and the five capabilities of the readiness report.
const std::string kStatus =
    R"({"event":"status","installed":true,"agentState":"running","pid":4242,)"
    R"("agentVersion":"1.4.2","appVersion":"0.2.0","deviceName":"Robin's MacBook Pro",)"
    R"("approvedRoots":["/Users/robin/Documents","/Users/robin/Projects"],"shellEnabled":true,)"
    R"("privilegedEnabled":false,"inventoryProfile":"capability_only","autoUpdate":true,"startAtLogin":true,)"
    R"("updateState":"idle","lastUpdateCheck":1800000000,"cloudStatus":"connected","capabilitiesReady":true,)"
    R"("accessPaused":false,"authReason":null,"statusRevoked":false,"bindingId":"bnd_01HZX3",)"
    R"("assistants":[{"name":"Claude","brand":"claude","level":"full","lastUsed":1799990000},)"
    R"({"name":"ChatGPT","brand":"chatgpt","level":"chosen","capabilities":["files","screen"],"lastUsed":1799000000}],)"
    R"("account":{"email":"robin@example.com","organization":"Example Ltd"},"enrollmentState":"delivered",)"
    R"("writesEnabled":true,"downloadsEnabled":true,"browserEnabled":true,"writeRoots":["/Users/robin/Projects"],)"
    R"("downloadOrigins":["https://github.com","https://huggingface.co"],"fullAccess":false,"screenEnabled":true,)"
    R"("agentsEnabled":true,"fileScope":"folders","capabilities":{)"
    R"("agents":{"state":"ready","detail":{"found":["claude","codex"]}},)"
    R"("browser":{"state":"needs_you","next":"INSTALL_EXTENSION","detail":{"chrome":"found"}},)"
    R"("files":{"state":"ready","detail":{"system":"allowed"}},)"
    R"("screen":{"state":"needs_you","next":"GRANT_SCREEN_RECORDING","detail":{}},)"
    R"("terminal":{"state":"ready","detail":{"tmux":"3.4"}}}})";

class NoGrants final : public zorvik_core::platform::PrivacyPermissions {
 public:
  bool screen_capture_preflight() override { return false; }
  bool screen_capture_request() override { return false; }
  bool accessibility_trusted() override { return false; }
  bool accessibility_trusted_with_prompt(bool) override { return false; }
  zorvik_core::platform::DiskAccess full_disk_access() override { return zorvik_core::platform::DiskAccess::Unknown; }
};

void BM_View(benchmark::State& state) {
  Lumbra app(Lumbra::Options{.helper = RealHelper{"/h"},
                             .permissions = std::make_shared<NoGrants>(),
                             .clock = std::make_shared<ManualClock>(1'800'000'000)});
  for (auto _ : state) {
    auto status = read_status(kStatus);
    if (!status) state.SkipWithError("the status did not read");
    app.with_state([&](Lumbra::Inner& in) { in.status = std::move(*status); });
    std::string json = app.view().json();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_View);

void BM_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    std::string json = nlohmann::json::parse(kStatus).dump();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_Nlohmann);

}  // namespace

BENCHMARK_MAIN();
