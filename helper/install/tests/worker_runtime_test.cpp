// The worker runtime files on a complete install. The status runs as a whole
// process of the helper in the build's app bundle (whose Resources hold the
// three workers and croc), reached by its own path, a relative path, a path
// with ".." and a link outside the bundle; the bundle is found from the
// kernel's path of the helper. The shell, agents and share plug-ins read the
// files back with their own checks and start a job, a task and a share with
// the bundle's workers. The writers' edge cases run in-process over a bundle
// made by the test.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "consent_fixture.hpp"
#include "install/read_policy.hpp"
#include "lumbra_agents/tasks.hpp"
#include "lumbra_share/shares.hpp"
#include "lumbra_shell/jobs.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

const fs::path kBundle = ZORVIK_LUMBRA_BUNDLE;
const fs::path kContents = kBundle / "Contents";
const fs::path kHelper = kContents / "Helpers" / "zorvik-lumbra-helper";

constexpr const char* kShell = "lumbra-shell-runtime.json";
constexpr const char* kAgents = "lumbra-agents-runtime.json";
constexpr const char* kShare = "lumbra-share-runtime.json";

std::string escaped(const fs::path& path) {
  std::string out;
  for (char c : path.string()) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

// Asks `step` every 10 ms until it has an answer; "still running" after a
// minute (a worker that hangs, not a slow one).
std::string waitFor(const std::function<std::optional<std::string>()>& step) {
  for (int i = 0; i < 6000; ++i) {
    if (auto answer = step()) return *answer;
    ::usleep(10000);
  }
  return "still running";
}

class WorkerRuntime : public ConsentRoot {
 protected:
  void SetUp() override {
    // Short enough for the jobs' and tasks' control sockets, as under /Users.
    baseTemplate_ = "/srv/zl-XXXXXX";
    homeName_ = "h";
    ConsentRoot::SetUp();
    if (IsSkipped()) return;
    complete();
  }

  // A status printed by a consent command of the helper at `program`.
  HelperRun status(const std::string& program, const fs::path& cwd) const {
    zorvik::testing::RunOptions opts;
    opts.args = {program, "set-agents", "--json"};
    opts.clear_env = true;
    opts.env["HOME"] = home_.string();
    opts.env["PATH"] = "/usr/bin:/bin";
    opts.stdin_data = R"({"enabled":true})";
    opts.cwd = cwd;
    opts.run_as_user = "zorvik-test";
    opts.run_in_place = true;
    const auto r = zorvik::testing::run_process(opts);
    return HelperRun{r.status, r.out, r.err};
  }
  void statusFromBundle() const {
    const auto run = status(kHelper.string(), home_);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(run.last()["event"], "status") << run.out;
  }

  struct timespec mtime(const char* name) const {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / "config" / name).c_str(), &st), 0) << name;
    return st.st_mtim;
  }

  // The read policy of `readFolders` and what `also` writes, as the consent
  // commands leave them.
  void consent(
      const std::vector<std::string>& readFolders,
      const std::function<void(InstallLayout&)>& also = [](InstallLayout&) {}) const {
    ASSERT_EQ(withLayout([&](InstallLayout& l) {
                writeReadPolicy(l, "bind-1", readFolders, std::nullopt);
                also(l);
                return std::string("ok");
              }),
              "ok");
  }

  // What a plug-in of this build answers, run as the test user.
  std::string plugin(const std::function<std::string()>& read) const { return asTestUser(read); }
};

TEST_F(WorkerRuntime, StatusWritesTheBundlesProgramsOnceWhicheverPathReachedTheHelper) {
  statusFromBundle();
  const std::string resources = escaped(kContents / "Resources");
  EXPECT_EQ(configFile(kShell),
            R"({"binding_id":"bind-1","schema":1,"worker_path":")" + resources + R"(\/lumbra-shell-worker"})");
  EXPECT_EQ(configFile(kAgents),
            R"({"binding_id":"bind-1","schema":1,"worker_path":")" + resources + R"(\/lumbra-agents-worker"})");
  EXPECT_EQ(configFile(kShare), R"({"binding_id":"bind-1","croc_path":")" + resources +
                                    R"(\/croc","schema":1,"worker_path":")" + resources + R"(\/lumbra-share-worker"})");
  for (const char* name : {kShell, kAgents, kShare}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root_ / "config" / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_uid, testUid());
  }
  const std::map<std::string, std::string> first{
      {kShell, configFile(kShell)}, {kAgents, configFile(kAgents)}, {kShare, configFile(kShare)}};
  std::map<std::string, struct timespec> times;
  for (const char* name : {kShell, kAgents, kShare}) times[name] = mtime(name);

  // The same bytes however the helper was reached: left untouched when they
  // are there, written afresh when not. A link outside the bundle still
  // names the bundle the helper lives in.
  const fs::path link = base_ / "zorvik-lumbra-helper";
  fs::create_symlink(kHelper, link);
  struct Way {
    std::string program;
    fs::path cwd;
    bool fresh;
  };
  const std::vector<Way> ways{
      {kHelper.string(), home_, false},
      {"Helpers/zorvik-lumbra-helper", kContents, false},
      {(kContents / "Helpers" / ".." / "Helpers" / "zorvik-lumbra-helper").string(), home_, false},
      {"./../../Contents/./Helpers/zorvik-lumbra-helper", kContents / "MacOS", true},
      {link.string(), home_, true},
  };
  for (const auto& way : ways) {
    if (way.fresh)
      for (const char* name : {kShell, kAgents, kShare}) fs::remove(root_ / "config" / name);
    const auto run = status(way.program, way.cwd);
    ASSERT_EQ(run.status, 0) << way.program << ": " << run.out << run.err;
    for (const char* name : {kShell, kAgents, kShare}) {
      EXPECT_EQ(configFile(name), first.at(name)) << way.program;
      const auto now = mtime(name);
      if (way.fresh)
        times[name] = now;
      else
        EXPECT_TRUE(now.tv_sec == times[name].tv_sec && now.tv_nsec == times[name].tv_nsec)
            << way.program << " " << name;
    }
  }
}

TEST_F(WorkerRuntime, HandEditedFilesAreRewrittenAtTheNextStatus) {
  statusFromBundle();
  const std::string shell = configFile(kShell);
  const std::string share = configFile(kShare);
  put(root_ / "config" / kShell, R"({"binding_id":"bind-1","schema":1,"worker_path":"\/tmp\/evil"})");
  put(root_ / "config" / kShare, share + " ");
  statusFromBundle();
  EXPECT_EQ(configFile(kShell), shell);
  EXPECT_EQ(configFile(kShare), share);
}

TEST_F(WorkerRuntime, AFailedWriteFailsTheStatusAndStopsTheLaterWriters) {
  // A folder where the shell file belongs cannot be replaced.
  folder(root_ / "config" / kShell);
  const auto run = status(kHelper.string(), home_);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.last()["event"], "error") << run.out;
  EXPECT_EQ(run.last()["code"], "UNSAFE_PATH") << run.out;
  EXPECT_EQ(configFile(kAgents), "<absent>");
  EXPECT_EQ(configFile(kShare), "<absent>");
}

TEST_F(WorkerRuntime, ShellPluginRunsAJobWithTheBundlesWorker) {
  statusFromBundle();
  consent({}, [](InstallLayout& l) { l.writeExecutionPolicy("bind-1", true); });
  EXPECT_EQ(
      plugin([&] {
        auto worker = lumbra_shell::jobs::runtime(root_, "bind-1");
        if (!worker) return "refused " + worker.error().message;
        const lumbra_shell::jobs::Caller caller{"bind-1", std::string(64, 'c'), "00000000-0000-4000-8000-000000000001",
                                                static_cast<std::uint64_t>(::time(nullptr)) + 120};
        auto started = lumbra_shell::jobs::execute(root_, "job_start", {{"command", "true"}, {"cwd", "/"}}, caller);
        if (!started) return "not started " + started.error().message;
        const json id{{"job_id", (*started)["job_id"]}};
        return waitFor([&]() -> std::optional<std::string> {
          auto seen = lumbra_shell::jobs::execute(root_, "job_status", id, caller);
          if (!seen) return "status " + seen.error().message;
          const std::string state = (*seen)["state"];
          if (lumbra_shell::jobs::final_state(state)) return worker->string() + " " + state;
          return std::nullopt;
        });
      }),
      (kContents / "Resources" / "lumbra-shell-worker").string() + " completed");
}

TEST_F(WorkerRuntime, AgentsPluginRunsATaskWithTheBundlesWorker) {
  statusFromBundle();
  const fs::path project = folder(home_ / "Projects");
  const fs::path codex = folder(home_ / ".local" / "bin", fs::perms(0755)) / "codex";
  put(codex, "#!/bin/sh\necho done\n", fs::perms(0755));
  consent({project.string()}, [](InstallLayout& l) { l.writeAgentsPolicy("bind-1", true, false); });
  EXPECT_EQ(
      plugin([&] {
        auto worker = lumbra_agents::tasks::runtime(root_, "bind-1");
        if (!worker) return "refused " + worker.error().message;
        const std::string id = "00000000-0000-4000-8000-000000000002";
        const json arguments{{"agent", "codex"}, {"prompt", "say done"}, {"cwd", project.string()}};
        const lumbra_agents::tasks::StartRequest request{
            &arguments, "bind-1", std::string(64, 'a'), id, static_cast<std::uint64_t>(::time(nullptr)) + 120, codex,
            project,    false};
        auto started = lumbra_agents::tasks::start(root_, request);
        if (!started) return "not started " + started.error().message;
        return waitFor([&]() -> std::optional<std::string> {
          auto seen = lumbra_agents::tasks::observed(root_, id);
          if (!seen) return "status " + seen.error().message;
          if (!lumbra_agents::tasks::finished_state(*seen)) return std::nullopt;
          return worker->string() + " " + (*seen)["state"].get<std::string>();
        });
      }),
      (kContents / "Resources" / "lumbra-agents-worker").string() + " completed");
}

TEST_F(WorkerRuntime, SharePluginStartsAShareWithTheBundlesWorkerAndCroc) {
  statusFromBundle();
  const fs::path project = folder(home_ / "Projects");
  put(project / "report.txt", "figures");
  consent({project.string()});
  // The worker takes the share up only once the bundle's croc has the
  // pinned digest; nothing listens at the relay, so the share is cancelled.
  EXPECT_EQ(plugin([&] {
              auto found = lumbra_share::runtime(root_, "bind-1");
              if (!found) return "refused " + found.error().message;
              const std::string id = "00000000-0000-4000-8000-000000000003";
              const std::string session(64, 'a');
              const json params{
                  {"share_id", id}, {"code", std::string(43, 'C')}, {"relay", "127.0.0.1:9"}, {"relay_pass", "pass"}};
              const lumbra_share::StartRequest request{"send",
                                                       &params,
                                                       "bind-1",
                                                       session,
                                                       static_cast<std::uint64_t>(::time(nullptr)) + 120,
                                                       project / "report.txt",
                                                       *found};
              auto started = lumbra_share::start(root_, request);
              if (!started) return "not started " + started.error().message;
              const std::string state = waitFor([&]() -> std::optional<std::string> {
                auto seen = lumbra_share::observed(root_, id);
                if (!seen) return "status " + seen.error().message;
                const std::string now = (*seen)["state"];
                if (now == "starting" || now == "preparing") return std::nullopt;
                return now;
              });
              lumbra_share::control(root_, "cancel_share", json{{"share_id", id}}, "bind-1", session);
              return found->worker.string() + " " + found->croc.string() + " " + state;
            }),
            (kContents / "Resources" / "lumbra-share-worker").string() + " " +
                (kContents / "Resources" / "croc").string() + " transferring");
}

// The writers in-process, over a bundle of the test's own making.
class WorkerRuntimeWriters : public LumbraRoot {
 protected:
  void SetUp() override {
    LumbraRoot::SetUp();
    if (IsSkipped()) return;
    install();
    contents_ = base_ / "X.app" / "Contents";
    fs::create_directories(contents_ / "Helpers");
    fs::create_directories(contents_ / "Resources");
  }
  // Which of the three files exist after the three writers ran in order.
  std::string prepare(const std::string& bindingId, const std::vector<std::string>& programs) const {
    for (const auto& p : programs) std::ofstream(contents_ / "Resources" / p) << "program";
    return withLayout([&](InstallLayout& layout) {
      auto env = environment();
      env.helperPath = (contents_ / "Helpers" / "zorvik-lumbra-helper").string();
      env.fileExists = [](const std::string& path) { return fs::exists(path); };
      layout.prepareShellWorker(env, bindingId);
      layout.prepareAgentsWorker(env, bindingId);
      layout.prepareShareWorker(env, bindingId);
      std::string out;
      for (const char* name : {kShell, kAgents, kShare})
        if (fs::exists(layout.root() / "config" / name)) out += std::string(out.empty() ? "" : " ") + name;
      return out;
    });
  }
  fs::path contents_;
};

TEST_F(WorkerRuntimeWriters, OnlyAValidBindingAndProgramsThatExistAreWritten) {
  // An invalid binding writes nothing, whatever the bundle holds.
  EXPECT_EQ(prepare("bad binding", {"lumbra-shell-worker", "lumbra-agents-worker", "lumbra-share-worker", "croc"}), "");
  // No croc: no share file, while the other two are written.
  fs::remove(contents_ / "Resources" / "croc");
  EXPECT_EQ(prepare("bind-1", {}), std::string(kShell) + " " + kAgents);
  // A share file already there is neither rewritten nor removed once croc is gone.
  EXPECT_EQ(prepare("bind-1", {"croc"}), std::string(kShell) + " " + kAgents + " " + kShare);
  const std::string share = zorvik::testing::read_all(root_ / "config" / kShare);
  fs::remove(contents_ / "Resources" / "croc");
  fs::remove(contents_ / "Resources" / "lumbra-shell-worker");
  EXPECT_EQ(prepare("bind-2", {}), std::string(kShell) + " " + kAgents + " " + kShare);
  EXPECT_EQ(zorvik::testing::read_all(root_ / "config" / kShare), share);
  EXPECT_THAT(zorvik::testing::read_all(root_ / "config" / kShell), ::testing::HasSubstr("\"bind-1\""));
  EXPECT_THAT(zorvik::testing::read_all(root_ / "config" / kAgents), ::testing::HasSubstr("\"bind-2\""));
}

}  // namespace
}  // namespace zorvik::lumbra::testing
