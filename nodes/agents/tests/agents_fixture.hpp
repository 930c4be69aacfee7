#pragma once
// What the agents plug-in's tests add to the signing plug-ins' fixture: the
// agents policy and the runtime file naming a copy of the stand-in worker,
// assistant tools in the home folder, tasks written straight into the store,
// and requests signed for "lumbra-agents".

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "lumbra_agents/tasks.hpp"
#include "signing_fixture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace agents_testing {

namespace fs = std::filesystem;
using zorvik::Json;

// kBinding, now_secs, uuid, read_policy, request, Listener.
using namespace signing_testing;
inline const std::string kSession(64, 'a');

// The signing plug-ins' tree, with work/project and a folder the stand-in
// worker logs its starts in.
class Layout : public signing_testing::Layout {
 public:
  // `root_name`: the install root's folder in the tree.
  explicit Layout(std::string name = "root") : signing_testing::Layout(std::move(name)) {
    tree.dir("work/project");
    tree.dir(root_name() + "/worker-log", 0777);
  }

  void write_agents_policy(bool enabled, std::optional<bool> edits = std::nullopt) const {
    Json v = {{"schema", 1}, {"binding_id", kBinding}, {"enabled", enabled}};
    if (edits) v["edits"] = *edits;
    write_config("lumbra-agents-policy.json", v);
  }
  // A copy of the stand-in worker at bin/lumbra-agents-worker, named by the
  // runtime file.
  fs::path install_worker() const {
    const fs::path worker = tree.dir("bin") / "lumbra-agents-worker";
    fs::copy_file(ZORVIK_FAKE_AGENTS_WORKER, worker, fs::copy_options::overwrite_existing);
    fs::permissions(worker, fs::perms(0755));
    write_runtime({{"schema", 1}, {"binding_id", kBinding}, {"worker_path", worker.string()}});
    return worker;
  }
  void write_runtime(const Json& v) const { write_config("lumbra-agents-runtime.json", v); }
  // An executable stand-in tool at `rel` under the home folder.
  fs::path tool(const std::string& rel, mode_t mode = 0755) const {
    return tree.file("home/" + rel, "#!/bin/sh\nexit 0\n", mode);
  }
  // Policies that let tasks run in work/, a worker and all four tools.
  void ready(bool edits = false) const {
    write_read_policy(read_policy({work()}));
    write_agents_policy(true, edits);
    install_worker();
    for (const char* t : {"codex", "cursor-agent", "claude", "pi"}) tool(std::string(".local/bin/") + t);
  }
};

// A task manifest as the plug-in writes it.
inline Json manifest(const std::string& id, std::uint64_t expires_at, const std::string& session = kSession,
                     const std::string& seed = std::string(32, '\x07')) {
  return {{"schema", 1},
          {"task_id", id},
          {"binding_id", kBinding},
          {"client_session", session},
          {"agent", "codex"},
          {"program", "/usr/bin/true"},
          {"cwd", "/"},
          {"prompt", "p"},
          {"limit_secs", 900},
          {"cursor_key", zorvik::base64url_encode(seed)},
          {"expires_at", expires_at},
          {"edits", false}};
}

// A status holding the last bytes `retained` of `total` bytes of output.
inline Json status(const std::string& id, const std::string& state, const std::string& retained = "",
                   std::optional<std::uint64_t> total = std::nullopt, bool complete = false,
                   bool cancel_requested = false) {
  return {{"task_id", id},
          {"agent", "codex"},
          {"state", state},
          {"exit_code", state == "completed" ? 0 : -1},
          {"output_bytes", total.value_or(retained.size())},
          {"output", zorvik::base64url_encode(retained)},
          {"cancel_requested", cancel_requested},
          {"output_complete", complete}};
}

// Writes a task's manifest and status into the store under `root`.
inline void put_task(const fs::path& root, const Json& m, const Json& s) {
  const std::string id = m["task_id"];
  ASSERT_TRUE(lumbra_agents::tasks::atomic(*lumbra_agents::tasks::manifest_path(root, id), m));
  ASSERT_TRUE(lumbra_agents::tasks::atomic(*lumbra_agents::tasks::status_path(root, id), s));
}

// Where a task's control socket lies, built by hand (the store may belong to
// another user).
inline fs::path socket_path(const fs::path& root, const std::string& id) {
  std::string hex;
  for (char c : id)
    if (c != '-' && hex.size() < 12) hex += c;
  return root / "nodes/lumbra-agents/tasks" / (hex + ".sock");
}

// Sends "cancel\n" to a worker's control socket, as the plug-in does.
inline bool send_cancel(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  const bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::write(fd, "cancel\n", 7) == 7;
  if (fd >= 0) ::close(fd);
  return sent;
}

// A signed request for `op` issued now.
inline Json signed_request(const std::string& op, const Json& arguments, const std::string& request_id,
                           const std::string& session = kSession) {
  return signing_testing::signed_request("lumbra-agents", op, arguments, request_id, session);
}

// The fake worker's record of its start for task `id` under `root` (its
// lines as written), once a whole line is there: the worker may still be
// coming up when the call that launched it returns.
inline std::string started_log(const fs::path& root, const std::string& id) {
  const fs::path file = root / "worker-log" / (id + ".started");
  std::string log;
  zorvik::testing::eventually([&] {
    log = zorvik::testing::read_all(file);
    return !log.empty() && log.back() == '\n';
  });
  return log;
}

}  // namespace agents_testing
