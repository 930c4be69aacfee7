// A stand-in for the agents worker, for tests: started by the plug-in as
//
//   lumbra-agents-fake-worker <install root> <task id>
//
// it reads the task manifest, notes how it was started as one line of
// <root>/worker-log/<task id>.started (its arguments, whether it leads its
// process group, where its standard streams go, the manifest), serves the
// task's control socket and writes the task's statuses atomically. Instead
// of running the assistant tool it follows the prompt, one word a line:
//
//   emit <hex>    add these bytes to the output
//   hold          stay running until a connection delivers "cancel\n"
//   exit <code>   end "completed" (code 0) or "failed" (any other)
//
// Output is written with the "running" status; without "hold" the task then
// ends (with code 0 unless "exit" said otherwise). Every non-empty message
// received on the socket is appended to <root>/worker-log/<task id>.received
// as one JSON string a line.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fake_worker_control.hpp"
#include "lumbra_agents/policy.hpp"
#include "lumbra_agents/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using zorvik::Json;
namespace tasks = lumbra_agents::tasks;

std::string fd_target(int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "" : target.string();
}

struct Task {
  fs::path root;
  std::string id;
  Json manifest;
  std::string output;
  bool cancel_requested = false;

  bool write_status(const std::string& state, int exit_code, bool complete) const {
    auto path = tasks::status_path(root, id);
    if (!path) return false;
    const std::string tail =
        output.size() > tasks::kRetainedOutput ? output.substr(output.size() - tasks::kRetainedOutput) : output;
    return tasks::atomic(*path, Json{{"task_id", id},
                                     {"agent", manifest["agent"]},
                                     {"state", state},
                                     {"exit_code", exit_code},
                                     {"output_bytes", output.size()},
                                     {"output", zorvik::base64url_encode(tail)},
                                     {"cancel_requested", cancel_requested},
                                     {"output_complete", complete}})
        .has_value();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Task task{argv[1], argv[2], {}, {}, false};
  const fs::path log = task.root / "worker-log";
  auto manifest_file = tasks::manifest_path(task.root, task.id);
  if (!manifest_file) return 3;
  auto manifest = lumbra_agents::secure_json(*manifest_file);
  if (!manifest) return 3;
  task.manifest = *manifest;

  Json argv_list = Json::array();
  for (int i = 0; i < argc; ++i) argv_list.push_back(argv[i]);
  const Json started = {{"argv", argv_list},
                        {"group_leader", ::getpgrp() == ::getpid()},
                        {"streams", {fd_target(0), fd_target(1), fd_target(2)}},
                        {"manifest", task.manifest}};
  std::ofstream(log / (task.id + ".started"), std::ios::app) << started.dump() << "\n";

  auto socket_path = tasks::control(task.root, task.id);
  if (!socket_path) return 4;
  const int listener = nodes_testing::fake_worker_listen(*socket_path);
  if (listener < 0) return 4;

  bool hold = false;
  int exit_code = 0;
  std::istringstream script(task.manifest["prompt"].get<std::string>());
  for (std::string word; script >> word;) {
    if (word == "emit") {
      std::string hex;
      script >> hex;
      if (auto bytes = zorvik::hex_decode(hex)) task.output += *bytes;
    } else if (word == "hold") {
      hold = true;
    } else if (word == "exit") {
      script >> exit_code;
    }
  }
  task.write_status("running", -1, false);

  while (hold) {
    const std::string got = nodes_testing::fake_worker_receive(listener);
    if (got.empty()) continue;
    std::ofstream(log / (task.id + ".received"), std::ios::app) << Json(got).dump() << "\n";
    if (got == "cancel\n") {
      // As a real worker: the final status first, then the socket goes, so
      // that a reader never sees a running task without its socket.
      task.cancel_requested = true;
      task.write_status("cancelled", -1, true);
      ::unlink(socket_path->c_str());
      return 0;
    }
  }
  task.write_status(exit_code == 0 ? "completed" : "failed", exit_code, true);
  ::unlink(socket_path->c_str());
  return 0;
}
