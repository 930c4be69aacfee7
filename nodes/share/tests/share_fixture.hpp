#pragma once
// What the share plug-in's tests add to the signing plug-ins' fixture: the
// runtime file naming a copy of the stand-in worker and the scripts it
// follows, a file and an inbox to share, shares written straight into the
// store, and requests signed for "lumbra-share".

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "lumbra_share/shares.hpp"
#include "lumbra_share/store.hpp"
#include "signing_fixture.hpp"

namespace share_testing {

namespace fs = std::filesystem;
using zorvik::Json;

// kBinding, now_secs, uuid, read_policy, request, Listener.
using namespace signing_testing;
inline const std::string kSession(64, 'a');
inline const std::string kCode(43, 'C');

template <class T>
std::string outcome(const lumbra_share::Reply<T>& r) {
  return r ? std::string("ok") : std::to_string(r.error().code) + " " + r.error().message;
}

// The signing plug-ins' tree, with a file and an inbox to share and a
// folder the stand-in worker reports in.
class Layout : public signing_testing::Layout {
 public:
  Layout() {
    tree.dir("root/fake-worker", 0777);
    tree.dir("work/inbox");
    tree.file("work/report.txt", "report");
  }

  fs::path shares() const { return root() / "nodes/lumbra-share/shares"; }

  void write_runtime(const Json& v) const { write_config("lumbra-share-runtime.json", v); }
  // Copies of the stand-in worker at bin/lumbra-share-worker and bin/croc,
  // named by the runtime file.
  void install_worker() const {
    const fs::path bin = tree.dir("bin");
    for (const char* name : {"lumbra-share-worker", "croc"}) {
      fs::copy_file(ZORVIK_FAKE_SHARE_WORKER, bin / name, fs::copy_options::overwrite_existing);
      fs::permissions(bin / name, fs::perms(0755));
    }
    write_runtime({{"schema", 1},
                   {"binding_id", kBinding},
                   {"worker_path", (bin / "lumbra-share-worker").string()},
                   {"croc_path", (bin / "croc").string()}});
  }
  // The stand-in worker's script for one share, or for every share.
  void script(const std::string& words, const std::string& share_id = "default") const {
    tree.file("root/fake-worker/" + share_id + ".script", words, 0644);
  }
  // How the stand-in worker for `share_id` was started, when it was.
  std::optional<Json> started(const std::string& share_id) const {
    auto text = zorvik::read_file(root() / "fake-worker" / (share_id + ".started"));
    if (!text) return std::nullopt;
    auto line = zorvik::parse_json_strict(text->substr(0, text->find('\n')));
    return line ? std::optional<Json>(*line) : std::nullopt;
  }
  // Policy approving work/, the stand-in worker installed.
  void ready() const {
    write_read_policy(read_policy({work()}));
    install_worker();
  }
};

// The arguments of a send of `path` (or a receive into it).
inline Json transfer_args(const std::string& share_id, const fs::path& place, bool receive = false) {
  return {{"share_id", share_id},
          {receive ? "folder" : "path", place.string()},
          {"code", kCode},
          {"relay", "relay.example:9009"},
          {"relay_pass", "pass-word"}};
}

// A share manifest as the plug-in writes it, with its secrets.
inline Json manifest(const std::string& id, const std::string& role, const fs::path& place,
                     const std::string& session = kSession) {
  return {{"schema", 1},   {"share_id", id},          {"binding_id", kBinding},        {"client_session", session},
          {"role", role},  {"place", place.string()}, {"relay", "relay.example:9009"}, {"relay_pass", "pass-word"},
          {"code", kCode}, {"croc", "/usr/bin/true"}, {"start_by", now_secs() + 60}};
}

inline Json status(const std::string& id, const std::string& role, const std::string& state,
                   std::uint64_t at = now_secs()) {
  return {{"share_id", id}, {"role", role}, {"state", state}, {"at", at}};
}

// Writes a share's manifest and status into the store under `root`.
inline void put_share(const fs::path& root, const Json& m, const Json& s) {
  const std::string id = m["share_id"];
  ASSERT_TRUE(lumbra_share::atomic(*lumbra_share::manifest_path(root, id), m));
  ASSERT_TRUE(lumbra_share::atomic(*lumbra_share::status_path(root, id), s));
}

// A signed request for `op` issued now.
inline Json signed_request(const std::string& op, const Json& arguments, const std::string& request_id,
                           const std::string& session = kSession) {
  return signing_testing::signed_request("lumbra-share", op, arguments, request_id, session);
}

// The plug-in waits at most 2 s for a new share's worker to write its first
// state. On a loaded machine the worker can start later, and the answer is
// then "starting"; in that case the worker's first state is waited for here
// (from its status file) and put in the answer's place.
inline Json picked_up(Json view, const fs::path& root) {
  if (!view.is_object() || view.value("state", "") != "starting") return view;
  const std::string id = view.value("share_id", "");
  const auto path = lumbra_share::status_path(root, id);
  if (!path) return view;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(*path);
    const Json status = Json::parse(in, nullptr, false);
    if (status.is_object() && status.value("state", "") != "starting") {
      view["state"] = status.value("state", "");
      return view;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return view;
}

}  // namespace share_testing
