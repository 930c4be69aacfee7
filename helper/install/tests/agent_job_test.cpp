// The agent job: which program it runs, and how a fresh agent is judged
// stable from the job's samples (the launchctl stand-in's own runs are in
// agent_job_end_to_end_test.cpp).
#include "install/agent_job.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>

#include "install/launchd_jobs.hpp"
#include "session/environment.hpp"
#include "substitute_environment.hpp"
#include "support/failure.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra::testing {
namespace {

namespace fs = std::filesystem;

std::string outcome(const std::function<void()>& fn) {
  try {
    fn();
    return "ok";
  } catch (const LumbraFailure& f) {
    return f.code + "|" + f.message + "|" + (f.retryable ? "retryable" : "final");
  }
}

// ---- the job program ----

TEST(AgentJobProgram, OnlyAnOwnerExecutableFileOfTheHelpersOwnBundle) {
  zorvik::testing::TempDir dir;
  const fs::path app = dir.path() / "Zorvik Lumbra.app";
  const std::string helper = (app / "Contents/Helpers/zorvik-lumbra-helper").string();
  const std::string agent = (app / "Contents/MacOS/zorvik-lumbra-agent").string();
  const std::string fallback = "/root/slots/zorvik-launcher";
  enum class Agent { file, link, folder, missing };
  struct Case {
    const char* name;
    std::string helperPath;
    Agent kind;
    fs::perms mode;
    bool bundled;
  } cases[] = {
      {"bundle agent 0755", helper, Agent::file, fs::perms(0755), true},
      {"owner-execute bit alone", helper, Agent::file, fs::perms(0100), true},
      {"helper path normalised first", (app / "Contents/./MacOS/../Helpers//zorvik-lumbra-helper").string(),
       Agent::file, fs::perms(0755), true},
      {"not owner-executable", helper, Agent::file, fs::perms(0644), false},
      {"only group and others may run it", helper, Agent::file, fs::perms(0611), false},
      {"agent is a link", helper, Agent::link, fs::perms(0755), false},
      {"agent is a folder", helper, Agent::folder, fs::perms(0755), false},
      {"no agent in the bundle", helper, Agent::missing, fs::perms(0755), false},
      {"helper outside Helpers", (app / "Contents/MacOS/zorvik-lumbra-helper").string(), Agent::file, fs::perms(0755),
       false},
      {"helper of another name", (app / "Contents/Helpers/helper").string(), Agent::file, fs::perms(0755), false},
      {"relative helper path", "Zorvik Lumbra.app/Contents/Helpers/zorvik-lumbra-helper", Agent::file, fs::perms(0755),
       false},
      {"helper path climbing above the root", "/../" + helper, Agent::file, fs::perms(0755), false},
      {"no helper path", "", Agent::file, fs::perms(0755), false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(app, ec);
    fs::create_directories(app / "Contents/MacOS");
    fs::create_directories(app / "Contents/Helpers");
    const fs::path real = dir.path() / "real-agent";
    std::ofstream(real) << "#!/bin/sh\n";
    fs::permissions(real, fs::perms(0755));
    switch (c.kind) {
      case Agent::file:
        std::ofstream(agent) << "#!/bin/sh\n";
        fs::permissions(agent, c.mode);
        break;
      case Agent::link:
        fs::create_symlink(real, agent);
        break;
      case Agent::folder:
        fs::create_directory(agent);
        break;
      case Agent::missing:
        break;
    }
    auto env = substituteEnvironment(nullptr, nullptr);
    env.helperPath = c.helperPath;
    EXPECT_EQ(agentJobProgram(env, fallback), c.bundled ? agent : fallback) << c.name;
  }
}

// ---- stability from the job's samples ----

// Plays `launchctl print` of the agent job from a script: a pid is a running
// job, "-" one that is not loaded, "?" a probe that timed out; the last entry
// repeats. The clock moves only by the waits.
struct ProbeScript {
  std::deque<std::string> samples;
  int probes = 0;
  std::vector<double> waits = {};
  std::chrono::nanoseconds clock{0};
  std::vector<std::vector<std::string>> calls = {};

  LumbraEnvironment environment(double window) {
    auto env = substituteEnvironment(nullptr, nullptr);
    env.livenessWindow = window;
    env.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(clock);
    };
    env.sleep = [this](double s) {
      waits.push_back(s);
      clock += std::chrono::nanoseconds(std::llround(s * 1e9));
    };
    env.run = [this](const std::string&, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>&, double,
                     const std::optional<std::string>&) -> ProcessOutput {
      calls.push_back(args);
      ++probes;
      const std::string sample = samples.front();
      if (samples.size() > 1) samples.pop_front();
      if (sample == "?") return ProcessOutput{1, "", "", true};
      if (sample == "-") return ProcessOutput{113, "", "Could not find service", false};
      return ProcessOutput{0, "gui/1/x = {\n\tstate = running\n\n\tpid = " + sample + "\n}\n", "", false};
    };
    return env;
  }
};

TEST(WaitStable, JudgesTheSamplesOfTheWindow) {
  const std::string stayed = "START_FAILED|The agent did not stay running.|retryable";
  const std::string changed = "START_FAILED|The agent did not keep a stable process.|retryable";
  const std::string restarted =
      "UPDATE_FAILED|The new agent did not keep a stable process. The known-good binary was restored.|final";
  struct Case {
    const char* name;
    double window;
    std::optional<std::int64_t> replacing;
    std::deque<std::string> samples;
    std::string expected;
    int probes;  // samples and the final probe
  } cases[] = {
      {"window 0: one sample and the final probe", 0, std::nullopt, {"7"}, "ok", 2},
      {"window 0: the final probe shows another pid", 0, std::nullopt, {"7", "8"}, changed, 2},
      {"window 0: not running", 0, std::nullopt, {"-"}, stayed, 1},
      {"production window: eleven samples", 2.0, std::nullopt, {"7"}, "ok", 12},
      {"restarted between two good samples", 1.0, std::nullopt, {"7", "7", "8"}, restarted, 3},
      {"the old agent's pid counts as bad until replaced", 1.0, 7, {"7", "7", "9"}, "ok", 7},
      {"only the old agent all along", 1.0, 7, {"7"}, stayed, 6},
      {"back after a gap is no restart", 1.0, std::nullopt, {"7", "-", "8"}, "ok", 7},
      {"a probe that timed out is a gap", 1.0, std::nullopt, {"7", "?", "8"}, "ok", 7},
      {"gone at the end of the window", 1.0, std::nullopt, {"7", "7", "7", "7", "7", "-"}, stayed, 6},
      {"another process at the final probe", 1.0, std::nullopt, {"7", "7", "7", "7", "7", "7", "8"}, changed, 7},
  };
  for (const auto& c : cases) {
    ProbeScript script{.samples = c.samples};
    const auto env = script.environment(c.window);
    EXPECT_EQ(outcome([&] { waitStable(env, c.replacing); }), c.expected) << c.name;
    EXPECT_EQ(script.probes, c.probes) << c.name;
    for (const auto& call : script.calls)
      EXPECT_EQ(call, (std::vector<std::string>{"print", serviceTarget(env, AgentLabel::agent())})) << c.name;
  }
}

TEST(WaitStable, SamplesAtMostEveryFifthOfASecond) {
  for (const double window : {2.0, 0.1}) {
    ProbeScript script{.samples = {"7"}};
    waitStable(script.environment(window), std::nullopt);
    ASSERT_FALSE(script.waits.empty());
    for (double w : script.waits) EXPECT_DOUBLE_EQ(w, std::min(window, 0.2)) << window;
  }
}

}  // namespace
}  // namespace zorvik::lumbra::testing
