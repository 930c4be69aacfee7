#pragma once
// Test support for the plug-ins and their guards: real folder trees where the
// plug-ins accept them (under /srv: approved folders may not lie under /tmp,
// /var, /opt or /run), and the test program run again as a child, as the
// unprivileged test user and with opens refused by the system.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "testing/env.hpp"

namespace nodes_testing {

namespace fs = std::filesystem;

// The unprivileged user the plug-ins run as in tests.
struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// zorvik-test, when the tests run as root and the user exists.
inline std::optional<TestUser> test_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("zorvik-test");
  if (!pw) return std::nullopt;
  return TestUser{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

// A fresh folder /srv/zorvik-nodes-XXXXXX (mode 0755), removed with
// everything in it when the object goes.
class TestTree {
 public:
  TestTree() {
    std::string tmpl = "/srv/zorvik-nodes-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp under /srv failed");
    path_ = tmpl;
    fs::permissions(path_, fs::perms(0755));
  }
  ~TestTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

  // A folder (with missing parents, 0755) given `mode`.
  fs::path dir(const std::string& rel, mode_t mode = 0755) const {
    fs::path p = path_ / rel;
    fs::create_directories(p);
    fs::permissions(p, fs::perms(mode));
    return p;
  }
  // A file (with missing parent folders) holding `content`, given `mode`.
  fs::path file(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(p, fs::perms(mode));
    return p;
  }
  // A symbolic link at `rel` holding `target` as written.
  fs::path link(const std::string& rel, const fs::path& target) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p;
  }
  // Hands `rel` (the whole tree when empty) and everything below it to the
  // user; links themselves, never their targets.
  void give(const TestUser& user, const std::string& rel = "") const {
    const fs::path top = rel.empty() ? path_ : path_ / rel;
    if (::lchown(top.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("lchown " + top.string());
    if (!fs::is_directory(fs::symlink_status(top))) return;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (::lchown(e.path().c_str(), user.uid, user.gid) != 0) throw std::runtime_error("lchown " + e.path().string());
    }
  }

 private:
  fs::path path_;
};

// Runs this test program again with `args` (its main answers them instead of
// running tests), as `user` when given, with `env` added to its environment.
inline zorvik::testing::ProcessResult run_self(const std::vector<std::string>& args,
                                               const std::optional<TestUser>& user,
                                               std::map<std::string, std::optional<std::string>> env = {}) {
  zorvik::testing::RunOptions o;
  o.args.push_back(fs::read_symlink("/proc/self/exe").string());
  o.args.insert(o.args.end(), args.begin(), args.end());
  if (user) o.run_as_user = user->name;
  o.env = std::move(env);
  return zorvik::testing::run_process(o);
}

// Runs this test program again as `user` with "--dispatch", one JSON line
// per request on its standard input, and gives the JSON lines it answers
// (a test failure when it fails or answers another number of lines).
inline std::vector<zorvik::Json> run_self_dispatch(const TestUser& user, const std::vector<zorvik::Json>& requests) {
  zorvik::testing::RunOptions o;
  o.args = {fs::read_symlink("/proc/self/exe").string(), "--dispatch"};
  o.run_as_user = user.name;
  for (const auto& request : requests) o.stdin_data += request.dump() + "\n";
  auto r = zorvik::testing::run_process(o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<zorvik::Json> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(zorvik::Json::parse(line));
  EXPECT_EQ(out.size(), requests.size()) << r.err;
  return out;
}

#ifdef ZORVIK_TEST_EPERM_OPEN
// The environment under which every open at or below one of `folders` fails
// with EPERM, as the system's privacy settings answer (the sanitizers'
// runtime is told not to insist on loading first).
inline std::map<std::string, std::optional<std::string>> eperm_env(const std::vector<fs::path>& folders) {
  std::string list;
  for (const auto& f : folders) {
    if (!list.empty()) list += ':';
    list += f.string();
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan && *asan ? std::string(asan) + ":" : std::string();
  asan_options += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", ZORVIK_TEST_EPERM_OPEN}, {"ZORVIK_TEST_EPERM_PATHS", list}, {"ASAN_OPTIONS", asan_options}};
}
#endif

// The read policy approving `roots`, bound to "bind-1",
// members replaced (null removes).
inline zorvik::Json read_policy(const std::vector<fs::path>& roots,
                                const zorvik::Json& changes = zorvik::Json::object()) {
  zorvik::Json v = {{"schema", 1}, {"bindingId", "bind-1"}, {"readApproved", true}, {"shellEnabled", false}};
  v["approvedRoots"] = zorvik::Json::array();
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

}  // namespace nodes_testing
