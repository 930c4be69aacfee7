#pragma once
// What the write and download tests share: an install root whose write
// policy approves one folder of the test user, files placed there with a
// chosen owner and mode, and a hook that runs once when the code under test
// syncs a file whose name holds a given marker (the moment just before its
// last checks and its rename).

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell_fixture.hpp"

namespace shell_testing {

// The hook for the next sync of a file whose path contains `marker`.
struct SyncHook {
  std::string marker;
  std::function<void()> action;
};

inline std::optional<SyncHook>& sync_hook() {
  static std::optional<SyncHook> hook;
  return hook;
}

inline Json write_policy(const std::vector<std::string>& roots, const std::string& binding = kBinding) {
  return {{"schema", 1}, {"binding_id", binding}, {"enabled", true}, {"approved_roots", roots}};
}

// `policy` with its member `name` set to `value`.
inline Json with_member(Json policy, const char* name, Json value) {
  policy[name] = std::move(value);
  return policy;
}

class WriteFixture : public shell_testing::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped()) return;
    approved_ = install_->tree().dir("approved", 0755);
    install_->tree().give(*user_, "approved");
    set_write_policy(write_policy({approved_.string()}));
    now_ = wall_now();
  }
  void TearDown() override { sync_hook().reset(); }

  fs::path root() const { return install_->root(); }
  fs::path approved() const { return approved_; }

  void set_write_policy(const Json& policy) const { install_->write("config/lumbra-write-policy.json", policy.dump()); }

  // A file under the approved folder, the test user's unless `owner` says otherwise.
  fs::path place(const std::string& rel, const std::string& content, mode_t mode = 0600,
                 std::optional<nodes_testing::TestUser> owner = std::nullopt) const {
    const fs::path p = install_->tree().file("approved/" + rel, content, mode);
    const auto& who = owner ? *owner : *user_;
    if (::lchown(p.c_str(), who.uid, who.gid) != 0) throw std::runtime_error("lchown");
    return p;
  }
  // A folder under the approved folder, the test user's.
  fs::path folder(const std::string& rel, mode_t mode = 0700) const {
    const fs::path p = install_->tree().dir("approved/" + rel, mode);
    install_->tree().give(*user_, "approved/" + rel);
    return p;
  }

  fs::path approved_;
  std::uint64_t now_ = 0;
};

inline std::string read_file(const fs::path& p) {
  return zorvik::testing::read_all(p);
}

}  // namespace shell_testing

// Every sync of the program passes here; the hook runs before the real one.
extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  auto& hook = shell_testing::sync_hook();
  if (hook) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find(hook->marker) != std::string_view::npos) {
      auto action = std::move(hook->action);
      hook.reset();
      action();
    }
  }
  return real(fd);
}
