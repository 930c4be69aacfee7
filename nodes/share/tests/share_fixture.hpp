#pragma once
// What the share plug-in's tests lay out: a tree under /srv with an install
// root (0700) holding the read policy and the runtime file that names a copy
// of the stand-in worker, a home folder and a shared work folder; scripts for
// the stand-in worker; shares written straight into the store; signed
// requests.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "execution_signing.hpp"
#include "lumbra_share/shares.hpp"
#include "lumbra_share/store.hpp"
#include "node_test_support.hpp"

namespace share_testing {

namespace fs = std::filesystem;
using zorvik::Json;

inline constexpr const char* kBinding = "bind-1";
inline const std::string kSession(64, 'a');
inline const std::string kCode(43, 'C');

inline std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

// A fresh UUID text from a counter.
inline std::string uuid(unsigned n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

template <class T>
std::string outcome(const lumbra_share::Reply<T>& r) {
  return r ? std::string("ok") : std::to_string(r.error().code) + " " + r.error().message;
}

// The read policy approving `roots`, members replaced (null removes).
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
  Layout() {
    tree.dir("root/config", 0700);
    fs::permissions(tree / "root", fs::perms(0700));
    tree.dir("root/fake-worker", 0777);
    tree.dir("home");
    tree.dir("work/inbox");
    tree.file("work/report.txt", "report");
  }

  fs::path root() const { return tree / "root"; }
  fs::path home() const { return tree / "home"; }
  fs::path work() const { return tree / "work"; }
  fs::path shares() const { return root() / "nodes/lumbra-share/shares"; }

  void write_read_policy(const Json& v, mode_t mode = 0600) const {
    tree.file("root/config/lumbra-read-policy.json", v.dump(), mode);
  }
  void write_runtime(const Json& v) const { tree.file("root/config/lumbra-share-runtime.json", v.dump(), 0600); }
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

  nodes_testing::TestTree tree;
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

// A listening Unix socket standing in for a worker's control socket.
class Listener {
 public:
  explicit Listener(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path.string());
  }
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  fs::path path_;
  int fd_ = -1;
};

// A request object with `arguments`, the host context of `request_id` and,
// when given, the signed envelope of `statement`.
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
                 nodes_testing::statement("lumbra-share", op, arguments, request_id, kBinding, now_secs(), session));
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
