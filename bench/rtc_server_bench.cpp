// The screen host's socket server and its agent peer check.
//  - 1,000 sequential request-reply connections to an RTCServer whose
//    handler answers at once, beside the same 1,000 to a socat echo server
//    on a Unix socket (`socat UNIX-LISTEN:…,fork EXEC:head -n1`), the same
//    client code for both, and beside 1,000 runs of socat itself sending the
//    line to that echo server (goal: at most 2x).
//  - The peer check of the signed probe running from slots/a: the first one
//    (nothing kept, the file hashed and its signature verified) beside
//    SHA-256 of the same file, in this process and as `sha256sum` (goal: at
//    most 1.2x), and a repeated one (the process pinned and examined, the
//    verdict kept) beside a bare stat of the two slot paths (goal: at most
//    3x).
// Needs a build with the tests: the probe, the signing tool and the test
// team's key.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_digest.hpp"
#include "common/local_socket.hpp"
#include "screen_server/agent_peer.hpp"
#include "screen_server/server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zorvik::screen::RTCAgentTrust;
using zorvik::screen::RTCPeerProcess;

constexpr int kConnections = 1000;
const std::string kLine = R"({"op":"get_status","params":{"contract":"1.3.0"}})"
                          "\n";

const fs::path& folder() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/rtc-server-bench-XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  return dir;
}

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One connection: the line out, the reply read until the server closes.
bool request(const fs::path& socket) {
  auto fd = zorvik::local_socket::connect(socket);
  if (!fd || !zorvik::local_socket::send_all(fd->get(), kLine)) return false;
  auto reply = zorvik::local_socket::read_until_closed(fd->get(), 65536);
  return reply && !reply->empty();
}

void run_connections(benchmark::State& state, const fs::path& socket) {
  for (auto _ : state) {
    for (int i = 0; i < kConnections; ++i) {
      if (!request(socket)) {
        state.SkipWithError("a connection was not answered");
        return;
      }
    }
  }
  state.counters["connections/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kConnections, benchmark::Counter::kIsRate);
}

void BM_RTCServer1000Connections(benchmark::State& state) {
  const fs::path socket = folder() / "server.sock";
  auto server = zorvik::screen::RTCServer::init(socket, folder());
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  (*server)->setHandle([](zorvik::Json, zorvik::screen::RTCReply reply) {
    reply(zorvik::screen::RTCResponse::json({{"code", 0}, {"message", "{}"}}));
  });
  (*server)->start();
  run_connections(state, socket);
}
BENCHMARK(BM_RTCServer1000Connections)->Unit(benchmark::kMillisecond)->UseRealTime();

// socat's echo server, one `head -n1` forked per connection.
struct SocatEcho {
  fs::path socket = folder() / "socat.sock";
  pid_t pid = spawn({"socat", "UNIX-LISTEN:" + socket.string() + ",fork,mode=600", "EXEC:head -n1"});
  SocatEcho() {
    for (int i = 0; i < 1000 && !zorvik::local_socket::connect(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SocatEcho() {
    ::kill(pid, SIGTERM);
    wait_for(pid);
  }
};

void BM_SocatEcho1000Connections(benchmark::State& state) {
  SocatEcho echo;
  run_connections(state, echo.socket);
}
BENCHMARK(BM_SocatEcho1000Connections)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer as whole processes: 1,000 runs of `socat - UNIX-CONNECT:…` with
// the line on its input, against the same echo server.
void BM_SocatToSocatEcho1000Connections(benchmark::State& state) {
  SocatEcho echo;
  const fs::path line = folder() / "line";
  { std::ofstream(line) << kLine; }
  for (auto _ : state) {
    for (int i = 0; i < kConnections; ++i) {
      zorvik::UniqueFd input(::open(line.c_str(), O_RDONLY | O_CLOEXEC));
      const pid_t pid = spawn({"socat", "-", "UNIX-CONNECT:" + echo.socket.string()}, input.get());
      if (pid < 0 || wait_for(pid) != 0) {
        state.SkipWithError("socat failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_SocatToSocatEcho1000Connections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The install root with the signed probe in both slots, and the probe
// running from slots/a until its input ends.
struct SignedAgent {
  fs::path root = folder() / "root";
  fs::path slot_a = root / "slots/a/zorvik-agent";
  fs::path slot_b = root / "slots/b/zorvik-agent";
  pid_t pid = -1;
  int input = -1;

  SignedAgent() {
    for (const auto& slot : {slot_a, slot_b}) {
      fs::create_directories(slot.parent_path());
      fs::copy_file(ZORVIK_SCREEN_AGENT_PROBE, slot, fs::copy_options::overwrite_existing);
      const pid_t sign = spawn({ZORVIK_CODESIGN_SIGN_TOOL, "--key",
                                std::string(ZORVIK_CODESIGN_KEY_DIR) + "/team-private.pem", slot.string()});
      if (sign < 0 || wait_for(sign) != 0) return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid = spawn({slot_a.string(), "wait"}, fds[0]);
    ::close(fds[0]);
    input = fds[1];
  }
  ~SignedAgent() {
    if (input >= 0) ::close(input);
    if (pid > 0) wait_for(pid);
  }
};

SignedAgent& agent() {
  static SignedAgent a;
  return a;
}

void BM_PeerCheckFirst(benchmark::State& state) {
  for (auto _ : state) {
    RTCAgentTrust trust(agent().root, std::string(zorvik::screen::rtcMakerTeam()));
    if (!trust.trustedAgent(RTCPeerProcess::pin(agent().pid))) {
      state.SkipWithError("the signed probe was not trusted");
      return;
    }
  }
}
BENCHMARK(BM_PeerCheckFirst)->Unit(benchmark::kMicrosecond);

void BM_Sha256OfTheAgent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zorvik::sha256_file(agent().slot_a));
}
BENCHMARK(BM_Sha256OfTheAgent)->Unit(benchmark::kMicrosecond);

void BM_Sha256sumProcess(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t pid = spawn({"sha256sum", agent().slot_a.string()});
    if (pid < 0 || wait_for(pid) != 0) state.SkipWithError("sha256sum failed");
  }
}
BENCHMARK(BM_Sha256sumProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PeerCheckRepeated(benchmark::State& state) {
  RTCAgentTrust trust(agent().root, std::string(zorvik::screen::rtcMakerTeam()));
  (void)trust.trustedAgent(RTCPeerProcess::pin(agent().pid));
  for (auto _ : state) {
    if (!trust.trustedAgent(RTCPeerProcess::pin(agent().pid))) {
      state.SkipWithError("the signed probe was not trusted");
      return;
    }
  }
}
BENCHMARK(BM_PeerCheckRepeated)->Unit(benchmark::kMicrosecond);

void BM_StatOfTheTwoSlots(benchmark::State& state) {
  for (auto _ : state) {
    struct stat a {
    }, b{};
    benchmark::DoNotOptimize(::stat(agent().slot_a.c_str(), &a) + ::stat(agent().slot_b.c_str(), &b));
  }
}
BENCHMARK(BM_StatOfTheTwoSlots)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
