#pragma once
// A throw-away folder tree for the files operations, with hard links, FIFOs
// and mounts, and grants over it built in place (the read policy file is not
// involved).

#include <fcntl.h>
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
#include "node_test_support.hpp"

namespace lumbra_files::testing {

namespace fs = std::filesystem;

class Tree : public nodes_testing::TestTree {
 public:
  Tree() = default;
  ~Tree() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  std::string operator/(const std::string& rel) const { return (path() / rel).string(); }

  // Writes a file, creating its folders.
  std::string file(const std::string& rel, const std::string& content = "") const {
    return TestTree::file(rel, content).string();
  }
  std::string dir(const std::string& rel) const { return TestTree::dir(rel).string(); }
  void symlink(const std::string& target, const std::string& rel) const { link(rel, target); }
  void hardlink(const std::string& existing, const std::string& rel) const {
    fs::create_hard_link(path() / existing, path() / rel);
  }
  void fifo(const std::string& rel) const {
    if (::mkfifo((path() / rel).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  // A socket's name, which no open succeeds on, with no one listening.
  void socket(const std::string& rel) const {
    if (::mknod((path() / rel).c_str(), S_IFSOCK | 0600, 0) != 0) throw std::runtime_error("mknod failed");
  }
  // Mounts a small tmpfs on the folder `rel`; false where mounting is not allowed.
  bool mount_tmpfs(const std::string& rel) {
    fs::path at = TestTree::dir(rel);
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
    for (const auto& r : roots) g.approved_roots.push_back(r.starts_with("/") ? fs::path(r) : path() / r);
    g.agent_root = path() / agent;
    g.scope = scope;
    return g;
  }

 private:
  std::vector<fs::path> mounts_;
};

// The JSON of a successful answer; fails the test on any other code.
inline zorvik::Json ok_json(const ops::Outcome& outcome) {
  if (outcome.first != 0) throw std::runtime_error("answer " + std::to_string(outcome.first) + ": " + outcome.second);
  return zorvik::Json::parse(outcome.second);
}

}  // namespace lumbra_files::testing
