// The helper's locked replacement of a 1 MiB Claude configuration beside a
// plain atomic write of the same bytes, both in one folder on disk (under
// /var/tmp, or the folder given in LUMBRA_BENCH_DIR):
//   - insertOriginal: the home folder's and the lock's checks, the lock
//     folder, the file read, digested and parsed before staging and again
//     after it, the staging file written and flushed, the identity checks,
//     the rename and the folder's flush, the lock given back; the
//     connector's own reading of the file just before it (the parse the
//     replacement's checks of the same bytes reuse) is left out of the
//     timing, and timed in a third benchmark with it;
//   - a temporary file created exclusively, written, flushed, renamed over
//     the target and the folder flushed.
// Each round replaces the file with the other of two configurations, so that
// the digest expected is always the current file's.
// Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=9 so that the peers take turns under the same load.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "install/claude_configuration.hpp"
#include "session/environment.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = zorvik::lumbra::ClaudeConnector;

// A configuration of many projects, each with its settings and history,
// serialised to just under 1 MiB; `seed` varies the values.
std::string configurationOf(int seed) {
  nlohmann::json top = {{"numStartups", seed},
                        {"theme", "dark"},
                        {"mcpServers", {{"local", {{"type", "stdio"}, {"command", "/usr/local/bin/tool"}}}}}};
  std::string out;
  for (int i = 0;; ++i) {
    nlohmann::json history = nlohmann::json::array();
    for (int h = 0; h < 8; ++h)
      history.push_back({{"display", "refactor the parser of module " + std::to_string(i * 8 + h + seed)},
                         {"pastedContents", nlohmann::json::object()}});
    top["projects"]["/Users/someone/src/project-" + std::to_string(i)] = {
        {"allowedTools", {"Read", "Edit", "Bash(git status)"}},
        {"history", history},
        {"lastCost", 0.125 * (i + seed)},
        {"hasTrustDialogAccepted", (i % 2) == 0}};
    std::string next = top.dump();
    if (next.size() > cc::kConfigurationLimit - 1024) return out;
    out = std::move(next);
  }
}

struct Fixture {
  fs::path folder;
  fs::path home;
  fs::path plain;
  std::string bytes[2];
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    const char* base = std::getenv("LUMBRA_BENCH_DIR");
    out.folder = fs::path(base ? base : "/var/tmp") / ("lumbra-claude-bench-" + std::to_string(::getpid()));
    out.home = out.folder / "home";
    fs::create_directories(out.home);
    fs::permissions(out.folder, fs::perms(0700));
    fs::permissions(out.home, fs::perms(0700));
    out.plain = out.folder / "plain.json";
    out.bytes[0] = configurationOf(0);
    out.bytes[1] = configurationOf(1);
    std::atexit([] { fs::remove_all(fixture().folder); });
    return out;
  }();
  return f;
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  file.close();
  fs::permissions(path, fs::perms(0600));
}

// The process's own user in the fixture's home folder, whose configuration
// starts as the first of the two files.
zorvik::lumbra::LumbraEnvironment environment(const Fixture& f) {
  zorvik::lumbra::LumbraEnvironment env;
  env.home = f.home;
  env.identity = {static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid())};
  put(f.home / ".claude.json", f.bytes[0]);
  return env;
}

void BM_InsertOriginal1MiB(benchmark::State& state) {
  const auto& f = fixture();
  const auto env = environment(f);
  std::string digests[2] = {zorvik::lumbra::sha256Hex(f.bytes[0]), zorvik::lumbra::sha256Hex(f.bytes[1])};
  int current = 0;
  std::optional<cc::Configuration> reading;
  for (auto _ : state) {
    // The connector reads and classifies the file before it replaces it,
    // and holds that reading (it builds the new content from it) meanwhile.
    state.PauseTiming();
    reading.reset();
    reading = cc::configuration(env.home / ".claude.json", env.identity.uid);
    if (reading->state != "not_configured") throw std::runtime_error("unexpected state");
    state.ResumeTiming();
    cc::insertOriginal(env, digests[current], true, f.bytes[1 - current], [] {});
    current = 1 - current;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes[0].size()));
}
BENCHMARK(BM_InsertOriginal1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the connector's own reading timed too: the parse of 1 MiB.
void BM_ReadThenInsertOriginal1MiB(benchmark::State& state) {
  const auto& f = fixture();
  const auto env = environment(f);
  int current = 0;
  for (auto _ : state) {
    const auto reading = cc::configuration(env.home / ".claude.json", env.identity.uid);
    cc::insertOriginal(env, reading.digest(), true, f.bytes[1 - current], [] {});
    current = 1 - current;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes[0].size()));
}
BENCHMARK(BM_ReadThenInsertOriginal1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainAtomicWrite1MiB(benchmark::State& state) {
  const auto& f = fixture();
  const int dir = ::open(f.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw std::runtime_error("open " + f.folder.string());
  put(f.plain, f.bytes[0]);
  int current = 0;
  for (auto _ : state) {
    const std::string& bytes = f.bytes[1 - current];
    const int fd = ::openat(dir, "plain.json.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("create");
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("write");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("flush");
    if (::renameat(dir, "plain.json.tmp", dir, "plain.json") != 0 || ::fsync(dir) != 0)
      throw std::runtime_error("rename");
    current = 1 - current;
  }
  ::close(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes[0].size()));
}
BENCHMARK(BM_PlainAtomicWrite1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
