// Node invocations through the dispatcher against the bare process start
// they are built on, in one run:
//   - one echo call through invoke_with_timeout (the real agent executable
//     as `__invoke-node`, the echo test plug-in registered under a temporary
//     root), beside the same child started, fed and awaited by hand with
//     blocking reads (what the dispatcher's polling adds is the difference)
//     and beside fork+exec of /bin/true;
//   - four no-op calls at once through the four slots, beside four /bin/true
//     started together from four threads.
// Paths come from the build folder this program sits in (bench/ beside bin/
// and tests/plugins/): build zorvik-agent and test_node_echo there too. Run
// with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// so that the peers take turns under the same load.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "node/registry/registry.hpp"
#include "node/service/dispatcher.hpp"
#include "platform/self_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zorvik_agent::node::NodeDispatcher;

struct Setup {
  fs::path agent;
  fs::path root;
  std::shared_ptr<NodeDispatcher> dispatcher;
  node_abi::InvokeCommand echo;
  node_abi::InvokeCommand noop;
  std::string echo_text;

  Setup() {
    fs::path build = zorvik_core::platform::current_executable().value().parent_path().parent_path();
    agent = build / "bin/zorvik-agent";
    fs::path plugin = build / "tests/plugins/test_node_echo.so";
    if (!fs::exists(agent) || !fs::exists(plugin))
      throw std::runtime_error("build zorvik-agent and test_node_echo in " + build.string());
    root = fs::temp_directory_path() / ("node-dispatch-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "nodes");
    fs::copy_file(plugin, root / "nodes/echo.so", fs::copy_options::overwrite_existing);
    ::setenv("ZORVIK_ROOT", root.c_str(), 1);
    ::unsetenv("ZORVIK_DATA_DIR");
    ::setenv("ZORVIK_LOG", "error", 1);

    zorvik_agent::node::registry::NodeRecord row;
    row.domain = "bench.echo";
    row.version = "1.0.0";
    row.path = (root / "nodes/echo.so").string();
    row.source = "ota";
    zorvik_agent::node::registry::InstallRecord install;
    install.sha256 = zorvik::sha256_hex(zorvik::read_file(row.path).value());
    auto registry = zorvik_agent::node::registry::Registry::open(root / "data/registry.db").value();
    if (!registry.upsert_preserving_enabled_with_install(row, install)) throw std::runtime_error("register bench.echo");

    dispatcher = NodeDispatcher::with_executable(agent, 4, nullptr);
    echo.request_id = "bench-1";
    echo.domain = "bench.echo";
    echo.op = "echo";
    echo.params = zorvik::Json{{"n", 1}};
    echo.context = node_abi::InvokeContext::control();
    noop = echo;
    noop.op = "code7";
    noop.params = zorvik::Json::object();
    echo_text = node_abi::to_json(echo);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], actions, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void BM_DispatcherEcho(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto r = s.dispatcher->invoke_with_timeout(s.echo, std::chrono::seconds(60));
    if (r.return_code != 0) state.SkipWithError(r.return_message.c_str());
  }
}
BENCHMARK(BM_DispatcherEcho)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// The same child with blocking reads: input written, output read to its end, reaped.
void BM_BareInvokeChild(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = spawn({s.agent.string(), "__invoke-node"}, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (!zorvik::write_all(in[1], s.echo_text)) state.SkipWithError("write");
    ::close(in[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;)
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    wait_for(pid);
    if (got.rfind("{\"return_code\":0,", 0) != 0) state.SkipWithError(got.c_str());
  }
}
BENCHMARK(BM_BareInvokeChild)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_SpawnTrue(benchmark::State& state) {
  for (auto _ : state) wait_for(spawn({"/bin/true"}, nullptr));
}
BENCHMARK(BM_SpawnTrue)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1);

// Four no-op calls at once through the four slots.
void BM_DispatcherFourSlots(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    std::vector<std::future<node_abi::InvokeResult>> calls;
    for (int i = 0; i < 4; ++i)
      calls.push_back(std::async(std::launch::async, [&] { return s.dispatcher->invoke(s.noop); }));
    for (auto& c : calls)
      if (c.get().return_code != 7) state.SkipWithError("no-op call failed");
  }
}
BENCHMARK(BM_DispatcherFourSlots)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_SpawnFourTrue(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::future<int>> runs;
    for (int i = 0; i < 4; ++i)
      runs.push_back(std::async(std::launch::async, [] { return wait_for(spawn({"/bin/true"}, nullptr)); }));
    for (auto& r : runs) r.get();
  }
}
BENCHMARK(BM_SpawnFourTrue)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
