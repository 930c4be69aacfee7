#pragma once
// What the task worker's tests share: an install root of the test user with
// both policies, assistant tools that are scripts recording how they were
// started (arguments, environment, standard input, working folder) before
// doing what the test asks, tasks written straight into the store, and the
// built worker run as the test user (real ids, so the tools it starts run as
// that user too) beside the test.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents_fixture.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "lumbra_agents/tasks.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

namespace worker_testing {

namespace fs = std::filesystem;
using agents_testing::Layout;
using zorvik::Json;

// The built worker running as the test user; killed when it goes.
class RunningWorker {
 public:
  RunningWorker(const nodes_testing::TestUser& user, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {ZORVIK_AGENTS_WORKER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv;
    for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
    for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(inherited)) envv.push_back(std::string(inherited) + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : envv) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // As the plug-in starts it: a group of its own, null streams.
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(120);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~RunningWorker() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;

  // The exit status once the worker ended (a hang fails after a minute).
  int wait() {
    if (status_) return *status_;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) {
      ADD_FAILURE() << "the worker did not end";
      return -1000;
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

class AgentsWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    layout_.write_read_policy(agents_testing::read_policy({layout_.work()}));
    layout_.write_agents_policy(true, true);
    log_ = layout_.tree.dir("log", 0777);
  }

  fs::path root() const { return layout_.root(); }
  fs::path bin() const { return layout_.home() / ".local/bin"; }

  // A tool at bin/<name> that records how it was started in log/<name>.*
  // and then runs `body`.
  fs::path tool(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    const std::string log = (log_ / name).string();
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\0' \"$@\" > '" +
        log +
        ".argv'\n"
        "cat /proc/$$/environ > '" +
        log +
        ".env'\n"
        "readlink /proc/$$/fd/0 > '" +
        log +
        ".stdin-is'\n"
        "pwd -P > '" +
        log +
        ".cwd'\n"
        "cat > '" +
        log + ".stdin'\n" + body + "\n";
    return layout_.tree.file("home/.local/bin/" + name, script, mode);
  }
  // What tool `name` recorded: `what` is argv, env, stdin, stdin-is or cwd.
  std::string recorded(const std::string& name, const std::string& what) const {
    return zorvik::testing::read_all(log_ / (name + "." + what));
  }
  // NUL-separated texts as a list.
  static std::vector<std::string> split0(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\0', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  // A manifest for `agent` whose tool is bin/<tool>.
  Json manifest(const std::string& id, const std::string& agent, const std::string& tool_name,
                const std::string& prompt = "do it") const {
    Json m = agents_testing::manifest(id, agents_testing::now_secs() + 600);
    m["agent"] = agent;
    m["program"] = (bin() / tool_name).string();
    m["cwd"] = (layout_.work() / "project").string();
    m["prompt"] = prompt;
    return m;
  }

  // Reserves task `id` with `m` as its manifest and the first status, as the
  // plug-in leaves it, everything owned by the test user.
  void reserve(const std::string& id, const Json& m) const {
    Json first = agents_testing::status(id, "starting");
    first["agent"] = m.contains("agent") ? m["agent"] : Json();
    for (const char* level :
         {"nodes", "nodes/lumbra-agents", "nodes/lumbra-agents/executions", "nodes/lumbra-agents/tasks"})
      layout_.tree.dir(fs::relative(root() / level, layout_.tree.path()).string(), 0700);
    const std::string tasks = fs::relative(tasks_dir(), layout_.tree.path()).string();
    layout_.tree.file(tasks + "/" + id + ".json", m.dump(), 0600);
    layout_.tree.file(tasks + "/" + id + ".status", first.dump(), 0600);
    layout_.tree.give(*user_);
  }

  std::map<std::string, std::string> worker_env() const {
    return {{"HOME", layout_.home().string()}, {"USER", user_->name}, {"LUMBRA_SECRET", "x"}};
  }
  std::unique_ptr<RunningWorker> launch(const std::vector<std::string>& args) const {
    return std::make_unique<RunningWorker>(*user_, args, worker_env());
  }
  std::unique_ptr<RunningWorker> launch(const std::string& id) const { return launch({root().string(), id}); }
  // Runs the worker for task `id` to its end: its exit status.
  int run(const std::string& id) const { return launch(id)->wait(); }

  fs::path tasks_dir() const { return root() / "nodes/lumbra-agents/tasks"; }
  Json stored(const std::string& id) const {
    auto text = zorvik::testing::read_all(tasks_dir() / (id + ".status"));
    auto v = zorvik::parse_json_strict(text);
    return v ? *v : Json();
  }
  Json stored_manifest(const std::string& id) const {
    auto v = zorvik::parse_json_strict(zorvik::testing::read_all(tasks_dir() / (id + ".json")));
    return v ? *v : Json();
  }
  static std::string output_of(const Json& status) {
    return zorvik::base64url_decode(status.value("output", "")).value_or("<invalid>");
  }

  // The status once `done` holds for it; a minute bounds a hang.
  Json wait_for(const std::string& id, const std::function<bool(const Json&)>& done) const {
    Json s;
    const bool held = zorvik::testing::eventually(
        [&] {
          s = stored(id);
          return done(s);
        },
        std::chrono::minutes(1));
    EXPECT_TRUE(held) << "task " << id << " still reads " << s.dump();
    return s;
  }
  // Waits until `file` exists (a tool's sign that it got somewhere).
  static void wait_file(const fs::path& file) {
    EXPECT_TRUE(zorvik::testing::eventually([&] { return fs::exists(file); }, std::chrono::minutes(1)))
        << file << " never appeared";
  }

  Layout layout_;
  std::optional<nodes_testing::TestUser> user_;
  fs::path log_;
};

}  // namespace worker_testing
