#pragma once
// A throw-away folder tree under /srv for the files operations, and grants
// over it built in place (the read policy file is not involved). Approved
// roots may not lie under /tmp, /var, /opt or /run, so trees live in /srv.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "lumbra_files/ops.hpp"
#include "lumbra_files/policy.hpp"

namespace lumbra_files::testing {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() {
    fs::create_directories("/srv");
    std::string tmpl = "/srv/zorvik-files-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp under /srv failed");
    path_ = tmpl;
  }
  ~Tree() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

  // Writes a file, creating its folders.
  std::string file(const std::string& rel, const std::string& content = "") const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string dir(const std::string& rel) const {
    fs::create_directories(path_ / rel);
    return (path_ / rel).string();
  }
  void symlink(const std::string& target, const std::string& rel) const {
    fs::create_symlink(target, path_ / rel);
  }
  void hardlink(const std::string& existing, const std::string& rel) const {
    fs::create_hard_link(path_ / existing, path_ / rel);
  }
  void fifo(const std::string& rel) const {
    if (::mkfifo((path_ / rel).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  // Mounts a small tmpfs on the folder `rel`; false where mounting is not allowed.
  bool mount_tmpfs(const std::string& rel) {
    fs::path at = path_ / rel;
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    mounts_.push_back(at);
    return true;
  }

  // A grant over the given roots (absolute, or relative to the tree), with
  // the agent root at `agent` below the tree.
  policy::Grant grant(const std::vector<std::string>& roots, policy::Scope scope = policy::Scope::Folders,
                      const std::string& agent = "agent") const {
    policy::Grant g;
    g.binding_id = "bind-1";
    for (const auto& r : roots) g.approved_roots.push_back(r.starts_with("/") ? fs::path(r) : path_ / r);
    g.agent_root = path_ / agent;
    g.scope = scope;
    return g;
  }

 private:
  fs::path path_;
  std::vector<fs::path> mounts_;
};

// The JSON of a successful answer; fails the test on any other code.
inline zorvik::Json ok_json(const ops::Outcome& outcome) {
  if (outcome.first != 0) throw std::runtime_error("answer " + std::to_string(outcome.first) + ": " + outcome.second);
  return zorvik::Json::parse(outcome.second);
}

}  // namespace lumbra_files::testing
