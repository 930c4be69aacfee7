// A stand-in for the share worker, for tests: started by the plug-in as
//
//   lumbra-share-fake-worker <install root> <share id>
//
// it reads the share manifest and rewrites it without `code` and
// `relay_pass`, serves the share's control socket and writes the share's
// statuses atomically, as the real worker does; instead of running croc it
// follows a script, <root>/fake-worker/<share id>.script or else
// <root>/fake-worker/default.script (when neither exists: "prepare hold"),
// one word a line:
//
//   prepare    write "preparing"
//   stage      make the receive staging folder in the destination
//   die        exit at once, leaving the socket file behind
//   hold       wait for connections; "cancel\n" ends the share "cancelled"
//   complete   end "completed", with a name, size and digest
//   fail       end "failed" with an error
//
// How it was started (arguments, environment, process group, standard
// streams, the manifest as read) is one JSON line in
// <root>/fake-worker/<share id>.started. A manifest without the secrets, or
// one past its start deadline, ends the share "failed" as the real worker
// does. Every non-empty message on the socket is appended to
// <root>/fake-worker/<share id>.received as one JSON string a line.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "fake_worker_control.hpp"
#include "lumbra_share/shares.hpp"
#include "lumbra_share/store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace share = lumbra_share;
using zorvik::Json;

std::string fd_target(int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "" : target.string();
}

struct Share {
  fs::path root;
  std::string id;
  Json manifest;

  void write(const std::string& state, const Json& extra = Json::object()) const {
    auto path = share::status_path(root, id);
    if (!path) return;
    auto status = share::secure_json(*path);
    Json next = {{"share_id", id}, {"role", manifest.value("role", "")}, {"state", state}};
    if (status && status->contains("at")) next["at"] = (*status)["at"];
    for (const auto& [k, v] : extra.items()) next[k] = v;
    (void)share::atomic(*path, next);
  }
};

std::string script_for(const fs::path& log, const std::string& id) {
  for (const auto& name : {id + ".script", std::string("default.script")}) {
    std::ifstream in(log / name);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }
  return "prepare hold";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Share s{argv[1], argv[2], {}};
  const fs::path log = s.root / "fake-worker";
  auto manifest_file = share::manifest_path(s.root, s.id);
  if (!manifest_file) return 3;
  auto manifest = share::secure_json(*manifest_file);
  if (!manifest) return 3;
  s.manifest = *manifest;

  Json args = Json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  std::size_t variables = 0;
  for (char** e = environ; *e; ++e) ++variables;
  const Json started = {{"argv", args},
                        {"environment", variables},
                        {"group_leader", ::getpgrp() == ::getpid()},
                        {"streams", {fd_target(0), fd_target(1), fd_target(2)}},
                        {"manifest", s.manifest}};
  std::ofstream(log / (s.id + ".started"), std::ios::app) << started.dump() << "\n";

  const bool has_secrets = s.manifest.contains("code") && s.manifest.contains("relay_pass");
  Json kept = s.manifest;
  kept.erase("code");
  kept.erase("relay_pass");
  (void)share::atomic(*manifest_file, kept);
  if (!has_secrets) {
    s.write("failed", {{"error", "This share was already started once."}});
    return 0;
  }
  if (share::now() > s.manifest.value("start_by", std::uint64_t{0}) + 60) {
    s.write("failed", {{"error", "The share was not started in time."}});
    return 0;
  }

  auto socket_path = share::control_path(s.root, s.id);
  if (!socket_path) return 4;
  const int listener = nodes_testing::fake_worker_listen(*socket_path);
  if (listener < 0) return 4;
  // As a real worker: the final status first, then the socket goes, so that
  // a reader never sees a live share without its socket.
  const auto finish = [&](const std::string& state, const Json& extra) {
    s.write(state, extra);
    ::unlink(socket_path->c_str());
    return 0;
  };

  std::istringstream script(script_for(log, s.id));
  for (std::string word; script >> word;) {
    if (word == "prepare") {
      s.write("preparing");
    } else if (word == "stage") {
      const fs::path staging = share::staging_of(s.manifest.value("place", ""), s.id);
      ::mkdir(staging.c_str(), 0700);
      std::ofstream(staging / "part") << "partial";
    } else if (word == "die") {
      return 0;
    } else if (word == "complete") {
      return finish("completed", {{"name", "item"},
                                  {"path", s.manifest.value("place", "")},
                                  {"size", 7},
                                  {"files", 1},
                                  {"sha256", std::string(64, 'a')}});
    } else if (word == "fail") {
      return finish("failed", {{"error", "The other computer went away."}});
    } else if (word == "hold") {
      for (;;) {
        const std::string got = nodes_testing::fake_worker_receive(listener);
        if (got.empty()) continue;  // a liveness probe
        std::ofstream(log / (s.id + ".received"), std::ios::app) << Json(got).dump() << "\n";
        if (got == "cancel\n") return finish("cancelled", Json::object());
      }
    }
  }
  return finish("completed", Json::object());
}
