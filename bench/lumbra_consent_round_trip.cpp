// The JSON-line round trip of one helper command and its peer, for
// bench/lumbra_consent_round_trip.sh.
//   setup <agent>: makes an enrolled install under $HOME the way the helper
//     leaves one (state, certificates, profile, `agent` selected in slots/a,
//     a launcher, a node registry listing files 1.1.0 and shell 1.2.0). Run as
//     the user the helper runs as.
//   run <request> <program> [arguments...]: starts the program with
//     posix_spawn on three pipes, writes the request and closes standard
//     input, reads standard output and standard error to their end and waits;
//     the program's exit status is this one's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "install/profile_document.hpp"
#include "node/registry/registry.hpp"
#include "session/environment.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace lumbra = zorvik::lumbra;

namespace {

int setup(const std::string& agent) {
  const char* home = std::getenv("HOME");
  if (!home) return 2;
  lumbra::LumbraEnvironment env;
  env.home = home;
  env.identity = {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())};
  env.sleep = [](double) {};
  const fs::path root = env.home / std::string(lumbra::kInstallRootPath);
  auto layout = lumbra::InstallLayout::open(root, env, true);
  lumbra::InstallState state;
  state.deviceName = "Bench Mac";
  state.bindingId = "bind-1";
  state.enrolled = true;
  layout->writeState(state);
  for (const char* name : {"device.crt", "device.key", "ca.pem"})
    lumbra::InstallLayout::writeSecret(root / "certs" / name, "material");
  lumbra::InstallLayout::writeSecret(root / "config" / "profile.yaml",
                                     lumbra::profileDocument("Bench Mac", "mqtts://broker.example:8883", "dev-1",
                                                             "zorvik/dev-1", (root / "certs").string(), false));
  fs::create_directories(root / "slots" / "a");
  fs::permissions(root / "slots" / "a", fs::perms(0700));
  fs::copy_file(agent, root / "slots" / "a" / "zorvik-agent", fs::copy_options::overwrite_existing);
  fs::permissions(root / "slots" / "a" / "zorvik-agent", fs::perms(0755));
  fs::create_directory_symlink("a", root / "slots" / "current");
  lumbra::InstallLayout::writeSecret(root / "slots" / "zorvik-launcher", "#!/bin/sh\n");
  fs::permissions(root / "slots" / "zorvik-launcher", fs::perms(0700));
  auto registry = zorvik_agent::node::registry::Registry::open(root / "data" / "registry.db");
  if (!registry) return 1;
  for (const auto& [domain, version] : {std::pair{"lumbra-files", "1.1.0"}, std::pair{"lumbra-shell", "1.2.0"}}) {
    zorvik_agent::node::registry::NodeRecord record;
    record.domain = domain;
    record.version = version;
    record.path = std::string("/opt/nodes/") + domain + ".so";
    record.signer = "bench";
    record.health = "healthy";
    record.source = "bench";
    if (!registry->upsert_preserving_enabled_with_install(record, std::nullopt)) return 1;
  }
  return 0;
}

int run(const std::string& request, char** argv) {
  // A program that never reads its input (/bin/true) closes the pipe first.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) return 2;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!request.empty()) (void)!::write(in[1], request.data(), request.size());
  ::close(in[1]);
  char buffer[65536];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, -1) > 0) {
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (::read(p.fd, buffer, sizeof buffer) <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "setup" && argc == 3) return setup(argv[2]);
  if (mode == "run" && argc >= 4) return run(argv[2], argv + 3);
  std::fprintf(stderr, "usage: lumbra_consent_round_trip setup <agent> | run <request> <program> [arguments...]\n");
  return 2;
}
