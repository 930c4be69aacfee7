#pragma once
// What the agents plug-in's tests lay out: an install root (0700) with the
// read policy, the agents policy and the runtime file naming a copy of the
// stand-in worker; a home folder for assistant tools; a shared work folder;
// tasks written straight into the store; signed requests.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "execution_signing.hpp"
#include "lumbra_agents/tasks.hpp"
#include "node_test_support.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace agents_testing {

namespace fs = std::filesystem;
using zorvik::Json;

inline constexpr const char* kBinding = "bind-1";
inline const std::string kSession(64, 'a');

inline std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

// The read policy with the given roots, members replaced (null removes).
inline Json read_policy(const std::vector<fs::path>& roots, const Json& changes = Json::object()) {
  Json v = {{"schema", 1}, {"bindingId", kBinding}, {"readApproved", true}, {"shellEnabled", false}};
  v["approvedRoots"] = Json::array();
  for (const auto& r : roots) v["approvedRoots"].push_back(r.string());
  for (const auto& [k, val] : changes.items()) {
    if (val.is_null()) {
      v.erase(k);
    } else {
      v[k] = val;
    }
  }
  return v;
}

// A tree under /srv with root/ (the install root), home/ and work/.
class Layout {
 public:
  // `root_name`: the install root's folder in the tree.
  explicit Layout(std::string root_name = "root") : root_name_(std::move(root_name)) {
    tree.dir(root_name_ + "/config", 0700);
    fs::permissions(tree / root_name_, fs::perms(0700));
    tree.dir("home");
    tree.dir("work/project");
    tree.dir(root_name_ + "/worker-log", 0777);
  }

  fs::path root() const { return tree / root_name_; }
  fs::path home() const { return tree / "home"; }
  fs::path work() const { return tree / "work"; }

  void write_read_policy(const Json& v) const {
    tree.file(root_name_ + "/config/lumbra-read-policy.json", v.dump(), 0600);
  }
  void write_agents_policy(bool enabled, std::optional<bool> edits = std::nullopt) const {
    Json v = {{"schema", 1}, {"binding_id", kBinding}, {"enabled", enabled}};
    if (edits) v["edits"] = *edits;
    tree.file(root_name_ + "/config/lumbra-agents-policy.json", v.dump(), 0600);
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
  void write_runtime(const Json& v) const {
    tree.file(root_name_ + "/config/lumbra-agents-runtime.json", v.dump(), 0600);
  }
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

  nodes_testing::TestTree tree;

 private:
  std::string root_name_;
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

// A listening Unix socket standing in for a worker's control socket.
class Listener {
 public:
  // `backlog` 0 with nobody accepting: one connection is queued, the next is
  // turned away, as by a worker that stopped serving its socket.
  explicit Listener(const fs::path& path, int backlog = 16) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, backlog) != 0)
      throw std::runtime_error("cannot listen on " + path.string());
  }
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Whether a connection is waiting to be accepted.
  bool pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // The bytes of the next connection that sends any, up to 7.
  std::string next_message() const {
    for (;;) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return {};
      std::string got;
      char buf[7];
      while (got.size() < sizeof buf) {
        const ssize_t n = ::read(conn, buf, sizeof buf - got.size());
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(conn);
      if (!got.empty()) return got;
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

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

// A request object with `arguments`, the host context of `request_id` and
// the signed envelope of `statement` (none: no `_lumbra`).
inline Json request(const Json& arguments, const std::string& request_id, const std::optional<Json>& statement) {
  Json r = arguments;
  r["_zorvik"] = {{"request_id", request_id}};
  if (statement) r["_lumbra"] = nodes_testing::signed_envelope(*statement);
  return r;
}

// A signed request for `op` issued now.
inline Json signed_request(const std::string& op, const Json& arguments, const std::string& request_id,
                           const std::string& session = kSession) {
  return request(arguments, request_id,
                 nodes_testing::statement("lumbra-agents", op, arguments, request_id, kBinding, now_secs(), session));
}

// A fresh UUID text from a counter.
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

inline std::string uuid(unsigned n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

}  // namespace agents_testing
