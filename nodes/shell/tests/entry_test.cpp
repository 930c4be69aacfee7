// liblumbra_shell through its C exports: the real library loaded by the
// plug-in harness as the test user, over a real install root, driving real
// tmux on the plug-in's private socket.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "harness/plugin_harness.hpp"
#include "shell_fixture.hpp"

namespace lumbra_shell {
namespace {

namespace fs = std::filesystem;
using node_glue::testing::hex;
using shell_testing::signed_params;
using zorvik::Json;

using Env = std::map<std::string, std::optional<std::string>>;

struct Reply {
  std::int64_t rc = 0;
  std::string text;
  Json json() const {
    auto parsed = zorvik::parse_json_strict(text);
    return parsed ? *parsed : Json();
  }
};

class ShellEntry : public shell_testing::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped()) return;
    install_->tree().dir("work", 0700);
    install_->tree().give(*user_, "work");
  }
  void TearDown() override {
    if (!install_) return;
    zorvik::testing::RunOptions o;
    o.args = {"/usr/bin/tmux", "-S", socket(), "kill-server"};
    zorvik::testing::run_process(o);
  }

  fs::path root() const { return install_->root(); }
  fs::path work() const { return install_->tree() / "work"; }
  std::string socket() const { return (root() / "nodes/lumbra-shell/tmux.sock").string(); }
  std::string next_id() { return shell_testing::request_id(++requests_); }

  Env env() const { return {{"ZORVIK_ROOT", root().string()}, {"HOME", work().string()}}; }

  // One export call through the harness as the test user.
  Reply call(const std::vector<std::string>& words, bool as_root = false) const {
    const auto c = node_glue::testing::run_single_call(ZORVIK_LUMBRA_SHELL, words, env(),
                                                       as_root ? std::nullopt : std::optional(user_->name));
    return {c.rc, c.text};
  }
  Reply invoke(const std::string& op, const Json& params, bool as_root = false) const {
    return call({"invoke", "1048576", hex(op), hex(params.dump())}, as_root);
  }
  // A signed request; `edit` may change the statement.
  Reply signed_call(
      const std::string& op, const Json& args, const std::function<void(Json&)>& edit = [](Json&) {}) {
    return invoke(op, signed_params(op, args, next_id(), shell_testing::wall_now(), edit));
  }
  // A signed request that must succeed; its result.
  Json ok(const std::string& op, const Json& args) {
    auto reply = signed_call(op, args);
    EXPECT_EQ(reply.rc, 0) << op << ": " << reply.text;
    return reply.json();
  }

  // What the pane shows, read directly from the private server.
  std::string pane(const std::string& session) const {
    zorvik::testing::RunOptions o;
    o.args = {"/usr/bin/tmux", "-S", socket(), "capture-pane", "-p", "-t", "=lumbra-" + session + ":0.0", "-S",
              "-1000"};
    return zorvik::testing::run_process(o).out;
  }
  // Waits until the pane shows `text`.
  void wait_for(const std::string& session, const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      if (pane(session).find(text) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "pane " << session << " never showed " << text << ":\n" << pane(session);
  }

  unsigned requests_ = 0;
};

// The exports, the domain, the health text, the build's key on every signed
// op and the administrator's refusal are checked for every plug-in by the
// conformance suite; here, the whole catalogue against its golden copy.
TEST_F(ShellEntry, ExportsAdvertiseTheNode) {
  Json caps = call({"capabilities", "1048576"}).json();
  ASSERT_TRUE(caps.is_object());
  for (auto& op : caps["ops"]) {
    Json& schema = op["input_schema"];
    if (schema.contains("x-lumbra-execution-key")) schema["x-lumbra-execution-key"] = "<execution key>";
  }
  const Json golden =
      Json::parse(zorvik::testing::read_all(fs::path(ZORVIK_TEST_SOURCE_DIR) / "data/capabilities.json"));
  EXPECT_EQ(caps, golden);
}

TEST_F(ShellEntry, TerminalSessions) {
  EXPECT_EQ(ok("tmux_create", {{"session", "abc"}, {"cwd", work().string()}, {"command", "exec cat"}})["exit_code"], 0);
  EXPECT_EQ(ok("tmux_create", {{"session", "abcd"}})["exit_code"], 0);
  EXPECT_EQ(ok("tmux_list", Json::object())["stdout"], "lumbra-abc\t1\nlumbra-abcd\t1\n");

  // Literal text, even when it looks like an option; no Enter when asked.
  EXPECT_EQ(ok("tmux_send", {{"session", "abc"}, {"text", "-x"}, {"enter", false}})["exit_code"], 0);
  EXPECT_EQ(ok("tmux_send", {{"session", "abc"}, {"text", "yz"}})["exit_code"], 0);
  wait_for("abc", "-xyz\n-xyz\n");
  Json captured = ok("tmux_capture", {{"session", "abc"}, {"lines", 5}});
  EXPECT_EQ(captured["stdout"].get<std::string>().substr(0, 10), "-xyz\n-xyz\n");

  // A missing session: tmux's own failure is the result.
  Json missing = ok("tmux_send", {{"session", "nope"}, {"text", "x"}});
  EXPECT_NE(missing["exit_code"], 0);
  EXPECT_NE(missing["stderr"], "");

  // The kill names its session exactly.
  EXPECT_EQ(ok("tmux_kill", {{"session", "abc"}})["exit_code"], 0);
  EXPECT_EQ(ok("tmux_list", Json::object())["stdout"], "lumbra-abcd\t1\n");

  // The working folder is checked before tmux runs.
  auto no_folder = signed_call("tmux_create", {{"session", "x"}, {"cwd", "/nonexistent"}});
  EXPECT_EQ(no_folder.rc, 2);
  EXPECT_EQ(no_folder.text, "cwd must be an existing absolute directory.");
}

TEST_F(ShellEntry, TailsPageWhatIsNew) {
  ASSERT_EQ(ok("tmux_create", {{"session", "t"}, {"command", "seq 1 5; exec cat"}})["exit_code"], 0);
  wait_for("t", "5\n");

  auto tail = [&](const Json& args) { return ok("tmux_tail", args); };
  Json first = tail({{"session", "t"}, {"max_bytes", 4}});
  EXPECT_EQ(first["output"], "1\n2\n");
  EXPECT_EQ(first["lost_history"], true);
  EXPECT_EQ(first["discarded"], false);
  EXPECT_EQ(first["session"], "t");
  EXPECT_EQ(first["next_cursor"], shell_testing::request_id(requests_));
  Json second = tail({{"session", "t"}, {"cursor", first["next_cursor"]}, {"max_bytes", 4}});
  EXPECT_EQ(second["output"], "3\n4\n");
  EXPECT_EQ(second["lost_history"], false);
  Json third = tail({{"session", "t"}, {"cursor", second["next_cursor"]}, {"max_bytes", 16384}});
  EXPECT_TRUE(third["output"].get<std::string>().starts_with("5\n"));
  Json fourth = tail({{"session", "t"}, {"cursor", third["next_cursor"]}});
  EXPECT_EQ(fourth["output"], "");
  EXPECT_EQ(fourth["lost_history"], false);

  // From a discarded start only what comes later.
  Json marked = tail({{"session", "t"}, {"discard", true}});
  EXPECT_EQ(marked["output"], "");
  EXPECT_EQ(marked["discarded"], true);
  ok("tmux_send", {{"session", "t"}, {"text", "hello"}});
  wait_for("t", "hello\nhello\n");
  Json later = tail({{"session", "t"}, {"cursor", marked["next_cursor"]}});
  EXPECT_EQ(later["output"].get<std::string>().substr(0, 13), "\nhello\nhello\n");
  EXPECT_EQ(later["lost_history"], false);

  // Cleared and refilled: no overlap, the whole capture again.
  ok("tmux_send", {{"session", "t"}, {"text", "\x1b[H\x1b[2J\x1b[3J"}});
  ok("tmux_send", {{"session", "t"}, {"text", "other"}});
  wait_for("t", "other\nother\n");
  Json cleared = tail({{"session", "t"}, {"cursor", later["next_cursor"]}});
  EXPECT_EQ(cleared["output"].get<std::string>().substr(0, 13), "\nother\nother\n");
  EXPECT_EQ(cleared["lost_history"], true);

  // Cursors are bound to the client session, the form and the pane.
  auto foreign = signed_call("tmux_tail", {{"session", "t"}, {"cursor", cleared["next_cursor"]}},
                             [](Json& s) { s["client_session"] = std::string(64, 'd'); });
  EXPECT_EQ(foreign.rc, 4);
  EXPECT_EQ(foreign.text, "Tmux cursor belongs to another device, client or session.");
  auto invalid = signed_call("tmux_tail", {{"session", "t"}, {"cursor", "not-a-cursor"}});
  EXPECT_EQ(invalid.rc, 2);
  EXPECT_EQ(invalid.text, "Invalid tmux cursor.");
  // (Another session keeps the server, so pane ids are not reused.)
  ok("tmux_create", {{"session", "keep"}, {"command", "exec cat"}});
  ok("tmux_kill", {{"session", "t"}});
  ok("tmux_create", {{"session", "t"}, {"command", "exec cat"}});
  auto stale = signed_call("tmux_tail", {{"session", "t"}, {"cursor", cleared["next_cursor"]}});
  EXPECT_EQ(stale.rc, 2);
  EXPECT_EQ(stale.text, "CURSOR_STALE: tmux pane was replaced; request a fresh bounded tail explicitly.");
}

TEST_F(ShellEntry, TailRecordsAreRetainedUpTo64) {
  ASSERT_EQ(ok("tmux_create", {{"session", "r"}, {"command", "exec cat"}})["exit_code"], 0);
  // 65 fresh tails in one harness process.
  std::vector<std::string> words;
  for (int i = 0; i < 65; ++i) {
    const Json args = {{"session", "r"}, {"discard", true}};
    words.insert(words.end(), {"invoke", "1048576", hex("tmux_tail"),
                               hex(signed_params("tmux_tail", args, next_id(), shell_testing::wall_now()).dump())});
  }
  auto run = node_glue::testing::run_harness(ZORVIK_LUMBRA_SHELL, words, env(), user_->name);
  ASSERT_EQ(run.calls.size(), 65u) << run.process.err;
  for (const auto& c : run.calls) ASSERT_EQ(c.rc, 0) << c.text;
  const std::string oldest = shell_testing::request_id(requests_ - 64);
  const fs::path dir = root() / "nodes/lumbra-shell/executions";
  std::size_t records = 0;
  for (const auto& e : fs::directory_iterator(dir)) records += e.path().extension() == ".tail";
  EXPECT_EQ(records, 64u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / (shell_testing::request_id(requests_) + ".tail")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto expired = signed_call("tmux_tail", {{"session", "r"}, {"cursor", oldest}});
  EXPECT_EQ(expired.rc, 2);
  EXPECT_EQ(expired.text,
            "CURSOR_EXPIRED: this tmux cursor is no longer retained. Request a fresh bounded tail explicitly.");
}

TEST_F(ShellEntry, AWaitedSendReturnsWhatTheKeysPrinted) {
  ASSERT_EQ(ok("tmux_create", {{"session", "w"}, {"command", "echo ready; exec cat"}})["exit_code"], 0);
  wait_for("w", "ready\n");
  Json sent = ok("tmux_send", {{"session", "w"}, {"text", "ping"}, {"wait_seconds", 2}});
  EXPECT_EQ(sent["exit_code"], 0);
  EXPECT_EQ(sent["next_cursor"], shell_testing::request_id(requests_));
  EXPECT_EQ(sent["output"].get<std::string>().substr(0, 11), "\nping\nping\n");
  EXPECT_EQ(sent["lost_history"], false);

  // Without a pane the marker read fails first and no keys go out. (This
  // tmux answers an identity query for a missing pane with an empty id.)
  auto gone = signed_call("tmux_send", {{"session", "none"}, {"text", "x"}, {"wait_seconds", 1}});
  EXPECT_EQ(gone.rc, 2);
  EXPECT_TRUE(gone.text == "Lumbra tmux pane unavailable." || gone.text == "Lumbra tmux pane identity unavailable.")
      << gone.text;
  EXPECT_EQ(ok("tmux_list", Json::object())["stdout"], "lumbra-w\t1\n");
}

TEST_F(ShellEntry, ASocketPathOver100BytesLeavesOnlyExec) {
  // A root whose socket path is 101 bytes long.
  const std::size_t base = (install_->tree().path() / "nodes/lumbra-shell/tmux.sock").string().size() + 1;
  ASSERT_LT(base, 101u);
  install_.emplace(*user_, std::string(101 - base, 'r'));
  install_->tree().dir("work", 0700);
  install_->tree().give(*user_, "work");
  ASSERT_EQ(socket().size(), 101u);

  for (const char* op : {"tmux_list", "tmux_tail"}) {
    auto refused = signed_call(op, std::string(op) == "tmux_list" ? Json::object() : Json{{"session", "s"}});
    EXPECT_EQ(refused.rc, 2) << op;
    EXPECT_EQ(refused.text, "The local state path is too long for tmux.") << op;
  }
  EXPECT_EQ(invoke("get_status", Json::object()).json()["tmux_available"], false);
  EXPECT_EQ(ok("exec", {{"command", "echo still"}})["stdout"], "still\n");
}

TEST_F(ShellEntry, TheCommandAndItsDaemonEndWhenTheNodeProcessDies) {
  // The command starts a daemon (double fork, a session of its own), and
  // both write their ids; the limit is far off.
  const fs::path daemon = work() / "daemon", command_mark = work() / "cmd";
  const Json params = signed_params(
      "exec",
      {{"command", "(setsid sh -c 'echo $$ > " + daemon.string() + "; exec sleep 300' </dev/null >/dev/null 2>&1 &); " +
                       "echo $$ > " + command_mark.string() + "; exec sleep 300"},
       {"timeout_seconds", 20}},
      next_id(), shell_testing::wall_now());
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   "--reuid=" + std::to_string(user_->uid),
                                   "--regid=" + std::to_string(user_->gid),
                                   "--clear-groups",
                                   zorvik::testing::bin_path("zorvik-plugin-harness").string(),
                                   ZORVIK_LUMBRA_SHELL,
                                   "invoke",
                                   "1048576",
                                   hex("exec"),
                                   hex(params.dump())};
  std::vector<std::string> envs = {"ZORVIK_ROOT=" + root().string(), "HOME=" + work().string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> args, environment;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envs) environment.push_back(e.data());
  environment.push_back(nullptr);
  pid_t node = 0;
  ASSERT_EQ(::posix_spawn(&node, args[0], nullptr, nullptr, args.data(), environment.data()), 0);

  auto id_in = [](const fs::path& file) {
    pid_t pid = 0;
    for (int i = 0; i < 10000 && pid == 0; ++i) {
      std::ifstream(file) >> pid;
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid;
  };
  const pid_t command = id_in(command_mark), started = id_in(daemon);
  ASSERT_GT(command, 0);
  ASSERT_GT(started, 0);
  ::kill(node, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(node, &status, 0), node);
  // Both end now, not at the limit; a minute is only the give-up.
  for (const pid_t pid : {command, started}) {
    bool gone = false;
    for (int i = 0; i < 6000 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << pid;
    if (!gone) ::kill(pid, SIGKILL);
  }
}

// Runs in a mount namespace of its own in which the system's tmux is
// hidden, so that only the install root's own bin/tmux can serve.
class WithoutSystemTmux : public ShellEntry {
 protected:
  Reply call_hidden(const std::string& op, const Json& args) {
    const Json params = signed_params(op, args, next_id(), shell_testing::wall_now());
    zorvik::testing::RunOptions o;
    o.args = {"/usr/bin/unshare",
              "--mount",
              "sh",
              "-c",
              "mount --bind /dev/null /usr/bin/tmux && exec setpriv --reuid=" + std::to_string(user_->uid) +
                  " --regid=" + std::to_string(user_->gid) + " --clear-groups \"$0\" \"$@\"",
              zorvik::testing::bin_path("zorvik-plugin-harness").string(),
              ZORVIK_LUMBRA_SHELL,
              "invoke",
              "1048576",
              hex(op),
              hex(params.dump())};
    o.env = env();
    auto run = zorvik::testing::run_process(o);
    if (run.status != 0) return {-100, run.err};
    auto line = zorvik::parse_json_strict(run.out);
    if (!line) return {-101, run.out};
    return {(*line)["rc"].get<std::int64_t>(), *zorvik::hex_decode((*line)["text"].get<std::string>())};
  }
};

TEST_F(WithoutSystemTmux, OwnTmuxRulesAndNoTmux) {
  if (call_hidden("exec", {{"command", "true"}}).rc == -100) GTEST_SKIP() << "no mount namespaces here";
  const std::string not_installed = "tmux is not installed. Install tmux locally; one-shot exec remains available.";
  const auto other = shell_testing::other_user();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool own_tmux_runs;
  };
  const std::string script = "#!/bin/sh\necho own-tmux \"$2\"\n";
  auto place = [&](mode_t mode) {
    return [&, mode] {
      install_->write("bin/tmux", script, mode);
      fs::permissions(root() / "bin", fs::perms(0700));
    };
  };
  const std::vector<Case> cases = {
      {"none at all", [] {}, false},
      {"owner-executable", place(0700), true},
      {"group-writable", place(0770), false},
      {"not executable", place(0600), false},
      {"a symbolic link",
       [&] {
         install_->write("tools/tmux", script, 0700);
         install_->tree().dir("root/bin", 0700);
         install_->tree().link("root/bin/tmux", root() / "tools/tmux");
         install_->tree().give(*user_, "root");
       },
       false},
      {"another owner",
       [&] {
         place(0755)();
         if (other) {
           ASSERT_EQ(::chown((root() / "bin/tmux").c_str(), other->uid, other->gid), 0);
         }
       },
       !other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_.emplace(*user_);
    install_->tree().dir("work", 0700);
    install_->tree().give(*user_, "work");
    c.arrange();
    auto listed = call_hidden("tmux_list", Json::object());
    if (c.own_tmux_runs) {
      ASSERT_EQ(listed.rc, 0) << listed.text;
      EXPECT_EQ(listed.json()["stdout"], "own-tmux " + socket() + "\n");
    } else {
      EXPECT_EQ(listed.rc, 3);
      EXPECT_EQ(listed.text, not_installed);
    }
  }

  // Without any tmux the tails answer with their own code, exec still runs.
  install_.emplace(*user_);
  install_->tree().dir("work", 0700);
  install_->tree().give(*user_, "work");
  auto tail = call_hidden("tmux_tail", {{"session", "s"}});
  EXPECT_EQ(tail.rc, 2);
  EXPECT_EQ(tail.text, "tmux is not installed.");
  auto ran = call_hidden("exec", {{"command", "echo fine"}});
  EXPECT_EQ(ran.rc, 0);
  EXPECT_EQ(ran.json()["stdout"], "fine\n");
}

}  // namespace
}  // namespace lumbra_shell
