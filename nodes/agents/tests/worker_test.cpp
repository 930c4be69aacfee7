// The task worker, run for real as the test user against recording tool
// scripts: its command line, the refusals it records before anything
// starts, how each assistant's tool is started, and the supervision of a
// running tool (time limit, cancellation, policy watch, signals, output).
#include <sys/inotify.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "lumbra_agents/worker.hpp"
#include "worker_fixture.hpp"

namespace lumbra_agents::tasks {
namespace {

using agents_testing::uuid;
using worker_testing::AgentsWorker;
using zorvik::Json;

constexpr std::string_view kFixedPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

std::string state_of(const Json& s) {
  return s.value("state", "?");
}
template <class T>
std::string outcome_of(const Reply<T>& r) {
  return r ? std::string("ok") : std::to_string(r.error().code) + " " + r.error().message;
}

TEST(AgentsWorkerCommand, PathLeadsWithTheProgramsFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/.local/bin/codex", fmt::format("PATH=/home/u/.local/bin:{}", kFixedPath)},
      {"/codex", fmt::format("PATH=/:{}", kFixedPath)},
      {"codex", fmt::format("PATH=:{}", kFixedPath)},
      {"/", fmt::format("PATH={}", kFixedPath)},
      {"", fmt::format("PATH={}", kFixedPath)},
  };
  for (const auto& [program, path] : cases) {
    Command c;
    c.env = {"STALE=1"};
    clean_env(c, program);
    ASSERT_GE(c.env.size(), 4u);
    EXPECT_EQ(c.env[0], path) << program;
    EXPECT_EQ(std::vector<std::string>(c.env.begin() + 1, c.env.begin() + 4),
              (std::vector<std::string>{"LANG=en_US.UTF-8", "TERM=dumb", "NO_COLOR=1"}));
  }
}

TEST(AgentsWorkerCommand, TimeLimitIsAnUnsignedIntegerElse900) {
  const std::vector<std::pair<Json, std::uint64_t>> cases = {
      {Json(), 900}, {Json(0), 0}, {Json(60), 60}, {Json(1.5), 900}, {Json(60.0), 900}, {Json(-3), 900}, {"60", 900}};
  for (const auto& [value, limit] : cases) {
    Json m = {{"task_id", "x"}};
    if (!value.is_null()) m["limit_secs"] = value;
    EXPECT_EQ(time_limit(m), limit) << value.dump();
  }
}

TEST_F(AgentsWorker, CommandLineContracts) {
  layout_.tree.give(*user_);
  // Refused before the store is touched.
  struct Early {
    std::vector<std::string> args;
    int status;
  };
  const std::string good = uuid(1);
  const std::vector<Early> early = {
      {{}, 2},
      {{root().string()}, 2},
      {{root().string(), good, "extra"}, 2},
      {{root().string(), "0000000-10000-4000-8000-000000000001"}, 1},
      {{root().string(), "00000001-0000-4000-8000-00000000000g"}, 1},
      {{root().string(), "00000001-0000-4000-8000-00000000000\xff"}, 1},
  };
  for (const auto& c : early) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : std::to_string(c.args.size()));
    EXPECT_EQ(launch(c.args)->wait(), c.status);
  }
  EXPECT_FALSE(fs::exists(root() / "nodes")) << "nothing was created";
  EXPECT_EQ(outcome_of(worker(root(), good)), "4 Invalid worker identity.") << "as the administrator";

  // Refused at the manifest: the first status stays as the plug-in left it.
  const std::string other = uuid(2), fractional = uuid(3), missing = uuid(4);
  Json named_other = manifest(other, "codex", "codex");
  named_other["task_id"] = uuid(99);
  reserve(other, named_other);
  Json schema_float = manifest(fractional, "codex", "codex");
  schema_float["schema"] = 1.0;
  reserve(fractional, schema_float);
  for (const auto& id : {other, fractional, missing}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run(id), 1);
    if (id != missing) {
      EXPECT_EQ(state_of(stored(id)), "starting");
    }
  }
  EXPECT_EQ(launch({"/srv/no-such-root", good})->wait(), 1);
  EXPECT_FALSE(fs::exists(log_ / "codex.argv")) << "no tool ran";

  // Upper-case hexadecimal digits name a task like lower-case ones.
  tool("codex", "printf done");
  const std::string upper = "ABCDEF01-0000-4000-8000-00000000000A";
  reserve(upper, manifest(upper, "codex", "codex"));
  EXPECT_EQ(run(upper), 0);
  const Json s = stored(upper);
  EXPECT_EQ(state_of(s), "completed");
  EXPECT_EQ(output_of(s), "done");
  EXPECT_FALSE(fs::exists(tasks_dir() / "ABCDEF010000.sock")) << "the control socket is removed at the end";
}

TEST_F(AgentsWorker, RefusalsBeforeTheStartAreRecordedAndExitZero) {
  tool("codex", "exit 0");
  tool("loose", "exit 0", 0775);
  const std::uint64_t now = agents_testing::now_secs();
  struct Case {
    std::string what;
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"deadline now", [&](Json& m) { m["expires_at"] = now; },
       "Launch authorization expired before the companion started; nothing was started."},
      {"no deadline", [](Json& m) { m.erase("expires_at"); },
       "Launch authorization expired before the companion started; nothing was started."},
      {"other binding", [](Json& m) { m["binding_id"] = "bind-2"; },
       "Local permission changed before the companion started; nothing was started."},
      {"unknown agent", [](Json& m) { m["agent"] = "gemini"; }, "Unknown agent; nothing was started."},
      {"untrusted program", [&](Json& m) { m["program"] = (bin() / "loose").string(); },
       "Launch permission or deadline changed before dispatch; nothing was started."},
      {"no program", [](Json& m) { m.erase("program"); },
       "Launch permission or deadline changed before dispatch; nothing was started."},
      {"missing folder", [](Json& m) { m["cwd"] = "/srv/no-such-folder"; },
       "The agent could not start; nothing was started."},
  };
  unsigned n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = uuid(++n);
    Json m = manifest(id, "codex", "codex");
    c.change(m);
    reserve(id, m);
    EXPECT_EQ(run(id), 0);
    const Json s = stored(id);
    EXPECT_EQ(s, (Json{{"agent", m["agent"]},
                       {"cancel_requested", false},
                       {"exit_code", 1},
                       {"output", zorvik::base64url_encode(c.message)},
                       {"output_bytes", c.message.size()},
                       {"output_complete", true},
                       {"state", "failed"},
                       {"task_id", id}}));
    EXPECT_EQ(stored_manifest(id)["prompt"], "do it") << "nothing started, nothing rewritten";
  }
  EXPECT_FALSE(fs::exists(log_ / "codex.argv")) << "no tool ran";
  EXPECT_FALSE(fs::exists(log_ / "loose.argv"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tasks_dir()), fs::directory_iterator()), 2 * (n - 10))
      << "no socket or temporary file left";

  // A withdrawn agents policy is refused like another binding.
  fs::remove(root() / "config/lumbra-agents-policy.json");
  const std::string off = uuid(++n);
  reserve(off, manifest(off, "codex", "codex"));
  EXPECT_EQ(run(off), 0);
  EXPECT_EQ(output_of(stored(off)), "Local permission changed before the companion started; nothing was started.");
}

TEST_F(AgentsWorker, EachAssistantStartsWithItsArgumentsPromptAndCleanEnvironment) {
  for (const char* name : {"codex", "cursor-agent", "claude", "pi"}) tool(name, "printf ok");
  struct Case {
    std::string agent, tool, prompt;
    bool edits;
    std::vector<std::string> args;
    std::string stdin_text;  // what the tool read
  };
  const std::vector<Case> cases = {
      {"codex",
       "codex",
       "@fix it",
       false,
       {"exec", "-s", "read-only", "--skip-git-repo-check", "--color", "never", "-"},
       "@fix it"},
      {"codex",
       "codex",
       "fix it",
       true,
       {"exec", "-s", "workspace-write", "--skip-git-repo-check", "--color", "never", "-"},
       "fix it"},
      {"claude",
       "claude",
       "plan",
       false,
       {"-p", "--restricted", "--permission-mode", "plan", "--permission-prompts", "none"},
       "plan"},
      {"claude",
       "claude",
       "edit",
       true,
       {"-p", "--restricted", "--permission-mode", "acceptEdits", "--permission-prompts", "none"},
       "edit"},
      {"cursor",
       "cursor-agent",
       "@src/main.c explain",
       false,
       {"-p", "--mode", "ask", "--", " @src/main.c explain"},
       ""},
      {"cursor", "cursor-agent", "a@b", true, {"-p", "--sandbox", "enabled", "--", "a@b"}, ""},
      {"pi", "pi", "", false, {"-p", "--tools", "read,grep,find,ls", "--", ""}, ""},
      {"pi", "pi", "@", true, {"-p", "--tools", "read,grep,find,ls,edit,write", "--", " @"}, ""},
  };
  unsigned n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + (c.edits ? " edits" : " read-only"));
    const std::string id = uuid(++n);
    Json m = manifest(id, c.agent, c.tool, c.prompt);
    m["edits"] = c.edits;
    reserve(id, m);
    EXPECT_EQ(run(id), 0);
    EXPECT_EQ(split0(recorded(c.tool, "argv")), c.args);
    EXPECT_EQ(recorded(c.tool, "stdin"), c.stdin_text);
    EXPECT_EQ(recorded(c.tool, "stdin-is").starts_with(c.stdin_text.empty() ? "/dev/null" : "pipe:"), true)
        << recorded(c.tool, "stdin-is");
    const Json s = stored(id);
    EXPECT_EQ(state_of(s), "completed");
    EXPECT_EQ(output_of(s), "ok");
    EXPECT_EQ(s["output_complete"], true);
    Json expected_manifest = m;
    expected_manifest.erase("prompt");
    EXPECT_EQ(stored_manifest(id), expected_manifest) << "every other member kept";
  }
  // The environment the worker gave the last tool, entry by entry.
  EXPECT_EQ(
      split0(recorded("pi", "env")),
      (std::vector<std::string>{fmt::format("PATH={}:{}", bin().string(), kFixedPath), "LANG=en_US.UTF-8", "TERM=dumb",
                                "NO_COLOR=1", "HOME=" + layout_.home().string(), "USER=" + user_->name}));
  EXPECT_EQ(recorded("pi", "cwd"), (layout_.work() / "project").string() + "\n");

  // Edits wanted by the task but not allowed by the policy: read-only.
  layout_.write_agents_policy(true, false);
  const std::string id = uuid(++n);
  Json m = manifest(id, "codex", "codex");
  m["edits"] = true;
  reserve(id, m);
  EXPECT_EQ(run(id), 0);
  EXPECT_EQ(split0(recorded("codex", "argv"))[2], "read-only");
}

TEST_F(AgentsWorker, AToolThatClosesItsInputEarlyDoesNotTakeTheWorkerWithIt) {
  // More prompt than a pipe holds, and a tool that never reads it.
  layout_.tree.file("home/.local/bin/codex", "#!/bin/sh\nexec 0<&-\nprintf closed\n", 0755);
  const std::string id = uuid(29);
  reserve(id, manifest(id, "codex", "codex", std::string(150000, 'p')));
  EXPECT_EQ(run(id), 0);
  const Json s = stored(id);
  EXPECT_EQ(state_of(s), "completed");
  EXPECT_EQ(output_of(s), "closed");
}

TEST_F(AgentsWorker, TimeLimitZeroFailsWith124EvenWhenTheToolEndsAtOnce) {
  tool("codex", "printf quick");
  const std::string id = uuid(30);
  Json m = manifest(id, "codex", "codex");
  m["limit_secs"] = 0;
  reserve(id, m);
  EXPECT_EQ(run(id), 0);
  const Json s = stored(id);
  EXPECT_EQ(state_of(s), "failed");
  EXPECT_EQ(s["exit_code"], 124);
  EXPECT_EQ(s["cancel_requested"], false);
}

TEST_F(AgentsWorker, CancellationEndsTheTool) {
  const std::string ready = (log_ / "ready").string();
  struct Case {
    std::string what;
    std::string body;
    int exit_code;
    bool killed_late;  // only SIGKILL, after 2 s, ends it
  };
  const std::vector<Case> cases = {
      {"ignores TERM", "trap '' TERM; : > " + ready + "; exec sleep 1000", -1, true},
      {"exits 0 on TERM", "trap 'exit 0' TERM; : > " + ready + "; while :; do sleep 1; done", 0, false},
  };
  unsigned n = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(ready);
    tool("claude", c.body);
    const std::string id = uuid(++n);
    reserve(id, manifest(id, "claude", "claude"));
    auto w = launch(id);
    wait_file(ready);
    struct stat st {};
    ASSERT_EQ(::lstat(agents_testing::socket_path(root(), id).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(agents_testing::send_cancel(agents_testing::socket_path(root(), id)));
    const Json ack = wait_for(id, [](const Json& s) { return s.value("cancel_requested", false); });
    EXPECT_TRUE(state_of(ack) == "running" || state_of(ack) == "cancelled") << ack;
    // A second request changes nothing (the socket may be gone already).
    (void)agents_testing::send_cancel(agents_testing::socket_path(root(), id));
    EXPECT_EQ(w->wait(), 0);
    const auto ended = std::chrono::steady_clock::now();
    const Json s = stored(id);
    EXPECT_EQ(state_of(s), "cancelled");
    EXPECT_EQ(s["exit_code"], c.exit_code);
    EXPECT_EQ(s["cancel_requested"], true);
    if (c.killed_late) {
      EXPECT_GE(ended - asked, std::chrono::seconds(2));
    }
  }
}

TEST_F(AgentsWorker, ASignalFromOutsideFailsTheTaskWithMinusOne) {
  const fs::path pid_file = log_ / "pid";
  tool("codex", "echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() + ".tmp " + pid_file.string() +
                    "; exec sleep 1000");
  const std::string id = uuid(50);
  reserve(id, manifest(id, "codex", "codex"));
  auto w = launch(id);
  wait_file(pid_file);
  ASSERT_EQ(::kill(std::stoi(zorvik::testing::read_all(pid_file)), SIGTERM), 0);
  EXPECT_EQ(w->wait(), 0);
  const Json s = stored(id);
  EXPECT_EQ(state_of(s), "failed");
  EXPECT_EQ(s["exit_code"], -1);
  EXPECT_EQ(s["cancel_requested"], false);
}

TEST_F(AgentsWorker, PolicyWatchStopsOnlyOnAPolicyThatReadsAndNoLongerAllows) {
  const std::string ready = (log_ / "ready").string();
  tool("codex", ": > " + ready + "; exec sleep 1000");
  const std::string id = uuid(60);
  reserve(id, manifest(id, "codex", "codex"));
  const fs::path read_policy = root() / "config/lumbra-read-policy.json";
  // Every policy check opens the read policy first.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, read_policy.c_str(), IN_OPEN), 0);
  auto w = launch(id);
  wait_file(ready);
  wait_for(id, [](const Json& s) { return state_of(s) == "running"; });
  // A silent tool causes no status writes: the file is not replaced again.
  const auto status_inode = [&] {
    struct stat st {};
    return ::lstat((tasks_dir() / (id + ".status")).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto running_inode = status_inode();

  // Not owner-only: unreadable as a policy, which is no reason to stop. Two
  // checks after the change (the first one's effect is written before the
  // second begins).
  fs::permissions(read_policy, fs::perms(0644));
  char events[4096];
  auto opens_within = [&](int timeout_ms) {
    int opens = 0;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return opens;
    const ssize_t got = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      opens += (e->mask & IN_OPEN) ? 1 : 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return opens;
  };
  while (opens_within(0) > 0) {
  }
  for (int opens = 0; opens < 2;) {
    const int more = opens_within(60000);
    ASSERT_GT(more, 0) << "no policy check";
    opens += more;
  }
  ::close(watch);
  Json s = stored(id);
  EXPECT_EQ(state_of(s), "running");
  EXPECT_EQ(s["cancel_requested"], false);
  EXPECT_EQ(status_inode(), running_inode);

  // Readable again, and the agents policy gone: tasks are switched off.
  fs::permissions(read_policy, fs::perms(0600));
  fs::remove(root() / "config/lumbra-agents-policy.json");
  EXPECT_EQ(w->wait(), 0);
  s = stored(id);
  EXPECT_EQ(state_of(s), "cancelled");
  EXPECT_EQ(s["cancel_requested"], true);
}

TEST_F(AgentsWorker, OutputKeepsTheNewestBytesOfBothStreams) {
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  const fs::path data = layout_.tree.file("data.bin", big);
  struct Case {
    std::string body;
    std::string kept;
    std::uint64_t total;
  };
  const std::vector<Case> cases = {
      {"cat " + data.string(), big.substr(big.size() - worker_start::OutputRing::kKept), big.size()},
      // Both streams on one pipe, in order; the helper the tool leaves behind
      // in its group holds the pipe open until the group is killed.
      {"printf a; printf b >&2; printf c; sleep 1000 &", "abc", 3},
  };
  unsigned n = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tool("pi", c.body);
    const std::string id = uuid(++n);
    reserve(id, manifest(id, "pi", "pi"));
    EXPECT_EQ(run(id), 0);
    const Json s = stored(id);
    EXPECT_EQ(state_of(s), "completed");
    EXPECT_EQ(s["output_bytes"], c.total);
    EXPECT_EQ(output_of(s) == c.kept, true) << output_of(s).size();
    EXPECT_EQ(s["output_complete"], true);
  }
}

TEST_F(AgentsWorker, AFileAtTheControlPathStopsTheRunBeforeTheTool) {
  tool("codex", "exit 0");
  const std::string id = uuid(80);
  reserve(id, manifest(id, "codex", "codex"));
  const fs::path socket = agents_testing::socket_path(root(), id);
  layout_.tree.file(fs::relative(socket, layout_.tree.path()).string(), "someone else's", 0600);
  layout_.tree.give(*user_);
  EXPECT_EQ(run(id), 1);
  const Json s = stored(id);
  EXPECT_EQ(state_of(s), "failed");
  EXPECT_EQ(output_of(s), "Task storage or control unavailable.");
  EXPECT_EQ(zorvik::testing::read_all(socket), "someone else's");
  EXPECT_FALSE(fs::exists(log_ / "codex.argv"));
}

}  // namespace
}  // namespace lumbra_agents::tasks
