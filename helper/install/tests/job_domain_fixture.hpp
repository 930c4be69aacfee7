#pragma once
// An install fixture whose test user also has a GUI domain of its own in
// the launchctl stand-in: a state folder per test, the real process runner
// in the environment, and every supervisor the stand-in started ended with
// the test.

#include <signal.h>

#include <chrono>
#include <vector>

#include "install/launchd_jobs.hpp"
#include "install_fixture.hpp"
#include "support/process.hpp"
#include "testing/eventually.hpp"

namespace zorvik::lumbra::testing {

inline bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0;
}

class JobDomainFixture : public InstallFixture {
 public:
  void SetUp() override {
    InstallFixture::SetUp();
    if (IsSkipped()) return;
    for (auto* folder : {&state_, &out_}) {
      *folder = dir_.path() / (folder == &state_ ? "standins" : "out");
      fs::create_directory(*folder);
      fs::permissions(*folder, fs::perms(0700));
      chownTo(*folder, "zorvik-test");
    }
  }

  void TearDown() override {
    std::error_code ec;
    if (state_.empty() || !fs::exists(state_ / "launchd", ec)) return;
    std::vector<pid_t> supervisors;
    for (const auto& e : fs::recursive_directory_iterator(state_ / "launchd", ec))
      if (e.path().filename() == "supervisor.pid")
        supervisors.push_back(std::stoi(zorvik::testing::read_all(e.path())));
    for (pid_t pid : supervisors) ::kill(pid, SIGTERM);
    for (pid_t pid : supervisors)
      EXPECT_TRUE(zorvik::testing::eventually([&] { return gone(pid); }, std::chrono::seconds(30)));
  }

  // The test user's world with the real process runner and the stand-in's
  // state folder among the inherited variables.
  LumbraEnvironment jobs(std::vector<double>* waits = nullptr) const {
    auto env = environment(waits);
    env.run = [](const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment, double timeout,
                 const std::optional<std::string>& cwd) { return runProcess(exe, args, environment, timeout, cwd); };
    env.inheritedEnvironment = {{"ZORVIK_STANDIN_STATE_DIR", state_.string()}, {"OTHER", "not passed"}};
    return env;
  }

  // The agent job of the stand-in, running a shell that records its pid in
  // out_/agent.pid; that pid once the shell runs.
  std::int64_t runShellAgentJob() const {
    const auto pidFile = out_ / "agent.pid";
    EXPECT_EQ(asTestUser([&] {
                auto env = jobs();
                writeControlPlist(env, AgentLabel::agent(),
                                  {"/bin/sh", "-c", "echo $$ > " + pidFile.string() + "; exec sleep 300"}, {}, true,
                                  std::nullopt, std::nullopt, true, std::nullopt, std::nullopt);
                reloadService(env, AgentLabel::agent());
                return std::string("ok");
              }),
              "ok");
    EXPECT_TRUE(zorvik::testing::eventually([&] { return !zorvik::testing::read_all(pidFile).empty(); }));
    return std::stoll(zorvik::testing::read_all(pidFile));
  }

  fs::path state_;
  fs::path out_;  // the jobs' own records, writable by the test user
};

}  // namespace zorvik::lumbra::testing
