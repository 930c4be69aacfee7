// The task store: private folders, the runtime file, starting the stand-in
// worker for real, the 32-task bound and how a task is observed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "agents_fixture.hpp"
#include "common/base64.hpp"
#include "common/fs.hpp"
#include "lumbra_agents/tasks.hpp"

namespace lumbra_agents::tasks {
namespace {

using agents_testing::Layout;
using agents_testing::uuid;
using zorvik::Json;

template <class T>
std::string outcome(const Reply<T>& r) {
  return r ? std::string("ok") : std::to_string(r.error().code) + " " + r.error().message;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class AgentsTaskStore : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
  }

  // A start of task `id` in work/project with `arguments` (agent codex).
  Reply<Json> start_task(const Layout& layout, const std::string& id, Json arguments = Json::object()) {
    if (!arguments.contains("prompt")) arguments["prompt"] = "emit 6869";
    arguments["agent"] = "codex";
    arguments["cwd"] = (layout.work() / "project").string();
    StartRequest r{&arguments,
                   "bind-1",
                   agents_testing::kSession,
                   id,
                   agents_testing::now_secs() + 60,
                   layout.home() / ".local/bin/codex",
                   layout.work() / "project",
                   false};
    return start(layout.root(), r);
  }

  Layout layout_;
  std::optional<nodes_testing::TestUser> user_;
};

TEST_F(AgentsTaskStore, PrivateFolders) {
  const auto& t = layout_.tree;
  t.dir("open", 0755);
  t.dir("shared", 0775);
  t.dir("theirs", 0700);
  ASSERT_EQ(::chown((t / "theirs").c_str(), user_->uid, user_->gid), 0);
  t.link("link", t / "open");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"new", "ok"},
      {"open", "ok"},
      {"shared", "4 Task directory is not private."},
      {"theirs", "4 Task directory belongs to another user."},
      {"link", "4 Unsafe task directory."},
      {"missing/child", "4 Task storage or control unavailable."},
  };
  for (const auto& [rel, expected] : cases) EXPECT_EQ(outcome(make_private(t / rel)), expected) << rel;
  EXPECT_EQ(mode_of(t / "new"), 0700u);
  EXPECT_EQ(mode_of(t / "open"), 0755u) << "an existing folder keeps its mode";
}

TEST_F(AgentsTaskStore, WorkerRuntime) {
  const auto& t = layout_.tree;
  const fs::path good = layout_.install_worker();
  const fs::path writable = t.file("bin/writable", "x", 0775);
  const fs::path plain = t.file("bin/plain", "x", 0644);
  const fs::path linked = t.file("bin/linked", "x", 0755);
  fs::create_hard_link(linked, t / "bin/linked-2");
  const fs::path via_link = t.link("bin/via-link", good);
  auto runtime_file = [](const Json& worker, const Json& changes = Json::object()) {
    Json v = {{"schema", 1}, {"binding_id", "bind-1"}, {"worker_path", worker}};
    for (const auto& [k, val] : changes.items()) v[k] = val;
    return v;
  };
  const std::string update = "4 Update the Mac app to enable agent tasks.";
  const std::string mismatch = "4 Agent task runtime does not match this device.";
  const std::string unsafe = "4 Agent task runtime is unsafe.";
  struct Case {
    const char* name;
    std::optional<Json> file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"good", runtime_file(good.string()), "ok"},
      {"missing", std::nullopt, update},
      {"worker not text", runtime_file(1), update},
      {"fourth member", runtime_file(good.string(), {{"croc_path", "/x"}}), mismatch},
      {"relative worker", runtime_file("bin/lumbra-agents-worker"), mismatch},
      {"other binding", runtime_file(good.string(), {{"binding_id", "bind-2"}}), mismatch},
      {"schema 2", runtime_file(good.string(), {{"schema", 2}}), mismatch},
      {"group-writable", runtime_file(writable.string()), unsafe},
      {"not executable", runtime_file(plain.string()), unsafe},
      {"hard-linked", runtime_file(linked.string()), unsafe},
      {"a folder", runtime_file((t / "bin").string()), unsafe},
      {"through a link", runtime_file(via_link.string()), "4 Unsafe task worker."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(layout_.root() / "config/lumbra-agents-runtime.json");
    if (c.file) layout_.write_runtime(*c.file);
    auto got = runtime(layout_.root(), "bind-1");
    EXPECT_EQ(outcome(got), c.expected);
    if (got) {
      EXPECT_EQ(*got, good);
    }
  }
}

TEST_F(AgentsTaskStore, StartWritesTheTaskAndLaunchesTheWorker) {
  layout_.ready();
  struct Case {
    std::string id;
    Json arguments;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {{uuid(1), {{"minutes", 1}}, 60}, {uuid(2), Json::object(), 900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto summary = start_task(layout_, c.id, c.arguments);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ((*summary)["task_id"], c.id);
    // A worker slow to come up is still "starting" when the answer is given.
    const std::string state = summary->value("state", "");
    EXPECT_TRUE(state != "failed" && state != "cancelled" && state != "unknown") << *summary;
    const fs::path tasks = layout_.root() / "nodes/lumbra-agents/tasks";
    EXPECT_EQ(mode_of(tasks / (c.id + ".json")), 0600u);
    EXPECT_EQ(mode_of(tasks / (c.id + ".status")), 0600u);
    for (const char* folder :
         {"nodes", "nodes/lumbra-agents", "nodes/lumbra-agents/tasks", "nodes/lumbra-agents/executions"})
      EXPECT_EQ(mode_of(layout_.root() / folder), 0700u) << folder;
    EXPECT_EQ(mode_of(tasks / "lock"), 0600u);

    // What the worker saw when it started.
    auto seen = zorvik::parse_json_strict(agents_testing::started_log(layout_.root(), c.id));
    ASSERT_TRUE(seen) << "started once";
    EXPECT_EQ((*seen)["argv"],
              Json({(layout_.tree / "bin/lumbra-agents-worker").string(), layout_.root().string(), c.id}));
    EXPECT_EQ((*seen)["group_leader"], true);
    EXPECT_EQ((*seen)["streams"], Json({"/dev/null", "/dev/null", "/dev/null"}));
    const Json& m = (*seen)["manifest"];
    EXPECT_EQ(m["limit_secs"], c.limit);
    EXPECT_EQ(m["client_session"], agents_testing::kSession);
    EXPECT_EQ(m["program"], (layout_.home() / ".local/bin/codex").string());
    EXPECT_EQ(m["cwd"], (layout_.work() / "project").string());
    EXPECT_EQ(m["edits"], false);
    EXPECT_EQ(m["schema"], 1);
    EXPECT_EQ(zorvik::base64url_decode(m["cursor_key"].get<std::string>()).value_or("").size(), 32u);
  }
}

TEST_F(AgentsTaskStore, BoundOfThirtyTwoTasks) {
  layout_.ready();
  using agents_testing::status;
  const fs::path tasks = *dir(layout_.root());
  // Tasks 100.. with their manifests aged one minute apart, oldest first.
  auto fill = [&](unsigned first, unsigned n, const std::string& state) {
    for (unsigned i = 0; i < n; ++i) {
      const std::string id = uuid(first + i);
      agents_testing::put_task(layout_.root(), agents_testing::manifest(id, 0), status(id, state));
      const timeval times[2] = {{1000 + 60 * static_cast<time_t>(first + i), 0},
                                {1000 + 60 * static_cast<time_t>(first + i), 0}};
      ASSERT_EQ(::utimes((tasks / (id + ".json")).c_str(), times), 0);
    }
  };
  auto present = [&](unsigned n) { return fs::exists(tasks / (uuid(n) + ".json")); };

  // 32 running tasks: refused, nothing removed.
  fill(100, 32, "running");
  EXPECT_EQ(outcome(start_task(layout_, uuid(200))),
            "2 Task storage is full (32 tasks). Wait for a running task to finish.");
  EXPECT_TRUE(present(100));
  EXPECT_FALSE(present(200));

  // Finished ones make room, the oldest first; an unreadable status keeps
  // its task.
  for (unsigned i = 100; i < 132; ++i) {
    fs::remove(tasks / (uuid(i) + ".json"));
    fs::remove(tasks / (uuid(i) + ".status"));
  }
  fill(100, 32, "completed");
  fs::permissions(tasks / (uuid(100) + ".status"), fs::perms(0644));
  layout_.tree.file("root/nodes/lumbra-agents/tasks/notes.json", "{}", 0600);
  {
    auto started = start_task(layout_, uuid(201));
    ASSERT_TRUE(started) << outcome(started);
  }
  EXPECT_TRUE(present(100));
  EXPECT_FALSE(present(101));
  EXPECT_FALSE(fs::exists(tasks / (uuid(101) + ".status")));
  EXPECT_TRUE(present(102));
  EXPECT_TRUE(present(201));
}

TEST_F(AgentsTaskStore, StartRefusals) {
  layout_.ready();
  const std::string id = uuid(300);
  ASSERT_TRUE(start_task(layout_, id));
  EXPECT_EQ(outcome(start_task(layout_, id)),
            "8 OUTCOME_UNKNOWN: this task was already reserved; read it instead of starting it again.");

  const std::string collides = uuid(301);
  layout_.tree.file("root/nodes/lumbra-agents/tasks/" + collides.substr(0, 8) + "0000.sock", "", 0600);
  EXPECT_EQ(outcome(start_task(layout_, collides)), "4 Task control collision; nothing was started.");
  EXPECT_FALSE(fs::exists(*manifest_path(layout_.root(), collides)));

  // The control socket's path must stay below 104 bytes.
  const std::size_t fixed = std::string("/nodes/lumbra-agents/tasks/123456789abc.sock").size();
  const std::size_t tree = layout_.tree.path().string().size() + 1;
  for (std::size_t length : {103, 104}) {
    SCOPED_TRACE(length);
    Layout deep(std::string(length - fixed - tree, 'r'));
    deep.ready();
    ASSERT_EQ((deep.root() / "nodes/lumbra-agents/tasks/123456789abc.sock").string().size(), length);
    EXPECT_EQ(outcome(start_task(deep, uuid(310))), length < 104 ? "ok" : "2 State path is too long for agent tasks.");
  }
}

TEST_F(AgentsTaskStore, ObservedTasks) {
  using agents_testing::status;
  const std::string late = uuid(400), early = uuid(401);
  agents_testing::put_task(layout_.root(), agents_testing::manifest(late, agents_testing::now_secs() - 1),
                           status(late, "starting"));
  agents_testing::put_task(layout_.root(), agents_testing::manifest(early, agents_testing::now_secs() + 60),
                           status(early, "starting"));
  EXPECT_EQ((*observed(layout_.root(), late))["state"], "unknown");
  EXPECT_EQ((*observed(layout_.root(), early))["state"], "starting");
  agents_testing::put_task(layout_.root(), agents_testing::manifest(late, 0), status(early, "running"));
  EXPECT_EQ(outcome(observed(layout_.root(), late)), "4 Task status identity mismatch.");
}

}  // namespace
}  // namespace lumbra_agents::tasks
