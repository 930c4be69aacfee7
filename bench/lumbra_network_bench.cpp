// The helper's download and install-root opening beside their bare peers:
//   - LiveNetworkClient::download of 256 MiB from the loopback test server
//     into a file beside `curl -o` of the same URL from the same server
//     (curl given the server's CA);
//   - InstallLayout::open of an installed root (checks, lock, marker
//     rewrite, the eleven folders) beside a shell loop running `stat` on the
//     root's twelve entries (the marker and the eleven folders).
// The opening refuses root: run the program as an unprivileged user (for
// example `setpriv --reuid=zorvik-test --regid=zorvik-test --clear-groups`),
// with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=9 so that the peers take turns under the same load.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "install/install_layout.hpp"
#include "session/environment.hpp"
#include "session/live_network_client.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"

namespace {

namespace fs = std::filesystem;
using zorvik::lumbra::InstallLayout;
using zorvik::lumbra::LiveNetworkClient;

constexpr std::uint64_t kDownloadBytes = std::uint64_t{256} << 20;

struct Served {
  std::unique_ptr<zorvik::testing::HttpsServer> server;
  zorvik::testing::TempDir dir;
};

Served& served() {
  // Made on first use; its files go when the program ends.
  static const std::unique_ptr<Served> s = [] {
    auto out = std::make_unique<Served>();
    auto started = zorvik::testing::HttpsServer::start();
    if (!started) throw std::runtime_error(started.error().render());
    out->server = std::move(*started);
    out->server->handle("GET", "/app.zip", [](const zorvik::testing::HttpRequest&) {
      zorvik::testing::HttpResponse r;
      r.content_type = "application/zip";
      r.generated = zorvik::testing::GeneratedBody{[](std::uint64_t offset, std::span<char> to) {
                                                     for (std::size_t i = 0; i < to.size(); i += 4096)
                                                       to[i] = static_cast<char>((offset + i) >> 12);
                                                   },
                                                   kDownloadBytes};
      return r;
    });
    return out;
  }();
  return *s;
}

void BM_HelperDownload(benchmark::State& state) {
  auto& s = served();
  LiveNetworkClient client(s.server->ca_cert_path().string());
  const auto to = s.dir.path() / "helper.zip";
  for (auto _ : state) client.download(s.server->url("/app.zip"), to, std::int64_t{1} << 30, 120);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
}
BENCHMARK(BM_HelperDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlDownload(benchmark::State& state) {
  auto& s = served();
  const auto to = s.dir.path() / "curl.zip";
  for (auto _ : state) {
    auto r =
        zorvik::testing::run_process({.args = {"/usr/bin/curl", "-sS", "--cacert", s.server->ca_cert_path().string(),
                                               "-o", to.string(), s.server->url("/app.zip")}});
    if (r.status != 0) state.SkipWithError(("curl failed: " + r.err).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// An installed root under a home of the running user.
struct Installed {
  zorvik::testing::TempDir home;
  zorvik::lumbra::LumbraEnvironment env;
  fs::path root;
};

Installed& installed() {
  static const std::unique_ptr<Installed> s = [] {
    auto out = std::make_unique<Installed>();
    fs::create_directories(out->home.path() / "Library" / "Application Support");
    out->env.home = out->home.path();
    out->env.identity = {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())};
    out->env.sleep = [](double) {};
    out->root = out->home.path() / std::string(zorvik::lumbra::kInstallRootPath);
    InstallLayout::open(out->root, out->env, true);
    return out;
  }();
  return *s;
}

void BM_LayoutOpen(benchmark::State& state) {
  if (::geteuid() == 0) {
    state.SkipWithError("run as an unprivileged user: the layout refuses root");
    return;
  }
  auto& s = installed();
  for (auto _ : state) {
    auto layout = InstallLayout::open(s.root, s.env, false);
    benchmark::DoNotOptimize(layout->lockFD());
  }
}
BENCHMARK(BM_LayoutOpen)->Unit(benchmark::kMicrosecond);

void BM_StatLoop(benchmark::State& state) {
  if (::geteuid() == 0) {
    state.SkipWithError("run as an unprivileged user, as the opening is");
    return;
  }
  auto& s = installed();
  const std::string loop =
      "cd \"$0\" && for e in .zorvik-lumbra-product certs config bin versions staging slots data scratch logs "
      "dll tmp; do stat -c %a \"$e\" >/dev/null || exit 1; done";
  for (auto _ : state) {
    auto r = zorvik::testing::run_process({.args = {"/bin/sh", "-c", loop, s.root.string()}});
    if (r.status != 0) state.SkipWithError("stat failed");
  }
}
BENCHMARK(BM_StatLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
