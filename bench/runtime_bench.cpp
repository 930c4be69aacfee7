// Building and starting the runtime over the in-memory transport: connection
// resolution, identity check, policy, modules, transports, certificate
// manager, storage and platform, then folders, connect, renewal and modules.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/profile.hpp"
#include "agent/module_registry.hpp"
#include "runtime/runtime.hpp"
#include "testing/env.hpp"
#include "testing/test_pki.hpp"

namespace {

using zorvik_core::Profile;
using zorvik_core::runtime::FactoryRegistry;
using zorvik_core::runtime::Runtime;

struct Setup {
  zorvik::testing::TempRoot root;
  Profile profile;

  Setup() {
    auto ca = zorvik::testing::TestCa::create();
    auto leaf = ca->issue_client("bench-device");
    auto files = zorvik::testing::write_pem_files(*leaf, root / "config/certs", "device");
    auto loaded = Profile::from_yaml_text(
        "name: bench\n"
        "connection:\n"
        "  transport: memory\n"
        "  device_id: bench-device\n"
        "  mqtt:\n"
        "    tls:\n"
        "      client_cert_path: " +
        files->cert.string() +
        "\n"
        "      client_key_path: " +
        files->key.string() +
        "\n"
        "security:\n"
        "  signed_control:\n"
        "    key: bench-key\n");
    if (!loaded) std::abort();
    profile = std::move(*loaded);
  }
};

void run(benchmark::State& state, const FactoryRegistry& registry) {
  Setup setup;
  for (auto _ : state) {
    auto rt = Runtime::from_profile(setup.root / "config/profile.yaml", setup.profile, registry);
    if (!rt || !rt->start()) {
      state.SkipWithError("runtime did not build or start");
      return;
    }
    state.PauseTiming();
    (void)rt->stop();
    { Runtime done = std::move(*rt); }
    state.ResumeTiming();
  }
}

void BM_FromProfileAndStart_NoModules(benchmark::State& state) {
  run(state, {});
}
BENCHMARK(BM_FromProfileAndStart_NoModules)->Unit(benchmark::kMicrosecond);

// The agent's registry: the service-runtime module subscribes its control
// topic and queues its status report on connect.
void BM_FromProfileAndStart_AgentRegistry(benchmark::State& state) {
  run(state, zorvik_agent::registry());
}
BENCHMARK(BM_FromProfileAndStart_AgentRegistry)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
