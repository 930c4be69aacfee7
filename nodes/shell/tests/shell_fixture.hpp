#pragma once
// What the shell plug-in's tests add to the signing plug-ins' fixture: an
// install root with both policies owned by the test user, requests signed
// for "lumbra-shell", and running code with the test user's effective ids.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "signing_fixture.hpp"

namespace shell_testing {

namespace fs = std::filesystem;
using zorvik::Json;

using signing_testing::kBinding;
inline const std::string kSession(64, 'c');

inline std::uint64_t wall_now() {
  return signing_testing::now_secs();
}

// The n-th request id of a test: a valid 36-character id.
inline std::string request_id(unsigned n) {
  return signing_testing::uuid(n);
}

// The second unprivileged user, owner of files the first must not trust.
inline std::optional<nodes_testing::TestUser> other_user() {
  const passwd* pw = ::getpwnam("zorvik-test2");
  if (!pw) return std::nullopt;
  return nodes_testing::TestUser{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

// Runs with the user's effective ids for its lifetime (the real ids stay
// root's, so the test can go back).
// Effective ids belong to the whole process, not to one thread: AsUser holds
// this for its scope, and another thread that needs root's rights meanwhile
// (a test server's hook writing files) holds it too, so that it never runs
// half as root and half as the user.
inline std::recursive_mutex& credentials_lock() {
  static std::recursive_mutex lock;
  return lock;
}

class AsUser {
 public:
  explicit AsUser(const nodes_testing::TestUser& user) {
    if (::setegid(user.gid) != 0 || ::seteuid(user.uid) != 0) throw std::runtime_error("seteuid");
  }
  ~AsUser() {
    if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  // Taken before the ids change and given back after they are restored.
  std::lock_guard<std::recursive_mutex> hold_{credentials_lock()};
};

inline Json read_policy(const std::string& binding = kBinding) {
  return {{"schema", 1},
          {"bindingId", binding},
          {"readApproved", true},
          {"shellEnabled", false},
          {"approvedRoots", Json::array()}};
}

inline Json execution_policy(bool enabled = true, const std::string& binding = kBinding) {
  return {{"schema", 1}, {"binding_id", binding}, {"enabled", enabled}};
}

// The parameters of a request for `op` with `args`, signed for `id` at
// `now`; `edit` may change the statement before it is signed.
template <class Edit>
Json signed_params(const std::string& op, const Json& args, const std::string& id, std::uint64_t now, Edit edit) {
  return signing_testing::signed_request("lumbra-shell", op, args, id, kSession, now, edit);
}

inline Json signed_params(const std::string& op, const Json& args, const std::string& id, std::uint64_t now) {
  return signed_params(op, args, id, now, [](Json&) {});
}

// An install root under a fresh tree: config/ with both policies, all the
// test user's.
class Install {
 public:
  explicit Install(const nodes_testing::TestUser& user, std::string name = "root")
      : user_(user), name_(std::move(name)) {
    tree_.dir(name_ + "/config", 0700);
    write("config/lumbra-read-policy.json", read_policy().dump());
    write("config/lumbra-execution-policy.json", execution_policy().dump());
  }

  fs::path root() const { return tree_ / name_; }
  const nodes_testing::TestTree& tree() const { return tree_; }

  // A file under the root holding `text`, the test user's.
  fs::path write(const std::string& rel, const std::string& text, mode_t mode = 0600) const {
    auto path = tree_.file(name_ + "/" + rel, text, mode);
    tree_.give(user_, name_);
    return path;
  }

 private:
  nodes_testing::TestUser user_;
  std::string name_;
  nodes_testing::TestTree tree_;
};

// A test with an install root of its own for the test user; skipped where
// there is no such user (or not root). A derived SetUp returns at once when
// IsSkipped().
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    install_.emplace(*user_);
  }

  std::optional<nodes_testing::TestUser> user_;
  std::optional<Install> install_;
};

}  // namespace shell_testing
