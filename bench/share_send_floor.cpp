// The floor of share_send.sh: what starting a share costs without the node
// host and the plug-in. Writes a share's manifest and "starting" status as
// the plug-in does, starts the worker with fork and exec (the install root
// and the share id as its arguments), and returns once the worker's first
// status replaced "starting", watched with inotify.
// Usage: share_send_floor <worker> <install root> <place>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/json.hpp"
#include "lumbra_share/shares.hpp"
#include "lumbra_share/store.hpp"

namespace share = lumbra_share;
using zorvik::Json;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string worker = argv[1], root = argv[2], place = argv[3];
  std::string id;
  std::ifstream("/proc/sys/kernel/random/uuid") >> id;
  auto manifest = share::manifest_path(root, id);
  auto status = share::status_path(root, id);
  if (!manifest || !status) return 3;
  const Json m = {{"schema", 1},
                  {"share_id", id},
                  {"binding_id", "bind-1"},
                  {"client_session", std::string(64, 'c')},
                  {"role", "send"},
                  {"place", place},
                  {"relay", "relay.example:9009"},
                  {"relay_pass", "pass-word"},
                  {"code", std::string(43, 'C')},
                  {"croc", worker},
                  {"start_by", share::now() + 60}};
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, status->parent_path().c_str(), IN_MOVED_TO) < 0) return 3;
  if (!share::atomic(*manifest, m) ||
      !share::atomic(*status, Json{{"share_id", id}, {"role", "send"}, {"state", "starting"}, {"at", share::now()}}))
    return 3;
  // Our own "starting" status has landed; the next rename of it is the
  // worker's.
  const pid_t child = ::fork();
  if (child == 0) {
    char* args[] = {const_cast<char*>(worker.c_str()), const_cast<char*>(root.c_str()), id.data(), nullptr};
    char* env[] = {nullptr};
    ::execve(worker.c_str(), args, env);
    ::_exit(127);
  }
  const std::string name = id + ".status";
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) return 4;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len && name == event->name) {
        auto seen = share::secure_json(*status);
        if (seen && (*seen)["state"] != "starting") {
          ::waitpid(child, nullptr, WNOHANG);
          return 0;
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}
