// The desktop app's reader of one helper line, an 8 KiB status as the helper
// writes it (compact, members sorted, "/" as "\/"), beside nlohmann::json
// parsing the same bytes:
//   - parse_line: the raw-text checks (length, markers, token shape, nesting),
//     the tree, the status record with every check of its texts;
//   - nlohmann: the same text parsed into a tree.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=9 so that the two take turns under the same load.

#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "lumbra_protocol/protocol/helper_event.hpp"

namespace {

namespace protocol = zorvik::desktop::protocol;
using nlohmann::json;

// A complete install's status with eight folders, eight origins, assistants,
// an account and the readiness report, padded by a member the app does not
// read to exactly 8,192 bytes.
std::string status_line() {
  json roots = json::array();
  json origins = json::array();
  for (int i = 0; i < 8; ++i) {
    roots.push_back("/Users/robin/Projects/client-" + std::to_string(i) + "/src/app/modules/feature/" +
                    std::string(120, 'a' + i));
    origins.push_back("https://mirror-" + std::to_string(i) + ".downloads.example.com");
  }
  json assistants = json::array();
  for (int i = 0; i < 6; ++i)
    assistants.push_back({{"name", "Assistant " + std::to_string(i)},
                          {"brand", "claude"},
                          {"level", i % 2 ? "full" : "chosen"},
                          {"capabilities", {"files", "screen", "terminal"}},
                          {"lastUsed", 1'799'990'000 + i}});
  json capabilities = json::object();
  for (const char* name : {"agents", "browser", "files", "screen", "terminal"})
    capabilities[name] = {{"state", "needs_you"}, {"next", "GRANT_SCREEN_RECORDING"}, {"detail", {{"tmux", "3.4"}}}};
  json event{{"event", "status"},
             {"installed", true},
             {"agentState", "running"},
             {"agentVersion", "zorvik-agent 1.4.2 (channel=stable)"},
             {"appVersion", "0.2.0"},
             {"deviceName", "Robin's MacBook Pro"},
             {"approvedRoots", roots},
             {"writeRoots", roots},
             {"downloadOrigins", origins},
             {"shellEnabled", true},
             {"privilegedEnabled", false},
             {"cloudStatus", "connected"},
             {"capabilitiesReady", true},
             {"accessPaused", false},
             {"bindingId", "bnd_01HZX3"},
             {"assistants", assistants},
             {"account", {{"email", "robin@example.com"}, {"organization", "Example Ltd"}}},
             {"enrollmentState", "delivered"},
             {"commands", {"status", "start", "stop"}},
             {"writesEnabled", true},
             {"downloadsEnabled", true},
             {"browserEnabled", true},
             {"autoUpdate", true},
             {"startAtLogin", true},
             {"updateState", "idle"},
             {"fullAccess", false},
             {"screenEnabled", true},
             {"screenInUse", false},
             {"agentsEnabled", true},
             {"fileScope", "folders"},
             {"capabilities", capabilities},
             {"pid", 4242},
             {"bundledDeclared", ""}};
  const auto written = [](const json& e) {
    std::string line;
    for (const char c : e.dump()) line += c == '/' ? std::string("\\/") : std::string(1, c);
    return line;
  };
  const std::size_t size = written(event).size();
  if (size < protocol::kMaxLineBytes) event["bundledDeclared"] = std::string(protocol::kMaxLineBytes - size, 'd');
  return written(event);
}

const std::string kLine = status_line();

void BM_ParseLine(benchmark::State& state) {
  if (kLine.size() != protocol::kMaxLineBytes ||
      !std::holds_alternative<zorvik::desktop::Status>(protocol::parse_line(kLine)))
    state.SkipWithError("the line is not an 8 KiB status the reader takes");
  for (auto _ : state) {
    auto event = protocol::parse_line(kLine);
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_ParseLine);

void BM_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = json::parse(kLine);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_Nlohmann);

}  // namespace

BENCHMARK_MAIN();
