// Jobs started for real: the plug-in reserves them and launches the built
// worker, which runs /bin/sh in a group of its own and keeps the status
// record; output, paged reads, cancellation, what is left afterwards, and a
// worker killed mid-job.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/base64.hpp"
#include "jobs_fixture.hpp"
#include "lumbra_shell/dispatch.hpp"

namespace lumbra_shell::jobs {
namespace {

using jobs_testing::AsUser;
using jobs_testing::outcome;
using shell_testing::request_id;
using Clock = std::chrono::steady_clock;

std::string decoded(const Json& record, const char* stream) {
  return zorvik::base64url_decode(record.value(stream, "")).value_or("<invalid>");
}

std::uint64_t count_of(const Json& record, const char* name) {
  return zorvik::json_unsigned(zorvik::json_member(record, name)).value_or(0);
}

class JobsRun : public jobs_testing::JobsTest {
 protected:
  // Starts `command` as job `id` and waits until it has printed something.
  void start_printing(const std::string& id, const std::string& command) {
    auto started = start(id, command);
    ASSERT_TRUE(started) << outcome(started);
    wait_for(id, [](const Json& s) { return count_of(s, "stdout_bytes") > 0; });
  }
  fs::path socket_of(const std::string& id) const {
    AsUser as(*user_);
    return *control(root(), id);
  }

  // A command that starts a daemon (double fork, a session of its own)
  // writing its id into <signals>/<name>.daemon and its own into
  // <signals>/<name>.shell, prints "ready" and goes on with `then`.
  std::string with_daemon(const std::string& name, const std::string& then) const {
    const fs::path at = tree().dir("signals", 0777) / name;
    return "(setsid sh -c 'echo $$ > " + at.string() + ".daemon; exec sleep 300' </dev/null >/dev/null 2>&1 &); " +
           "until [ -s " + at.string() + ".daemon ]; do sleep 0.01; done; echo $$ > " + at.string() +
           ".shell; echo ready; " + then;
  }
  pid_t pid_of(const std::string& name, const char* kind) const {
    pid_t pid = 0;
    std::ifstream(tree() / "signals" / (name + kind)) >> pid;
    return pid;
  }

  // The worker running job `id`: the process with its command line whose
  // parent has another (its forks share the command line).
  pid_t worker_of(const std::string& id) const {
    auto runs_job = [&](const std::string& pid) {
      std::ifstream in("/proc/" + pid + "/cmdline");
      const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return line == worker_.string() + '\0' + root().string() + '\0' + id + '\0';
    };
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos || !runs_job(name)) continue;
      std::string stat;
      std::getline(std::ifstream(entry.path() / "stat"), stat);
      std::istringstream after(stat.substr(stat.rfind(')') + 1));
      std::string state, parent;
      after >> state >> parent;
      if (!runs_job(parent)) return std::stoi(name);
    }
    return 0;
  }
};

// Whether the process `pid` has ended (gone, or a zombie); one that has not
// is killed, so that a failing test leaves nothing behind.
bool ended(pid_t pid) {
  std::string line;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
  if (pid > 0 && (line.empty() || line.find(") Z ") != std::string::npos)) return true;
  if (pid > 0) ::kill(pid, SIGKILL);
  return false;
}

// Waits until the process `pid` has ended: gone, or a zombie with none of
// its threads left.
void wait_ended(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    std::string line;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
    if (line.empty()) return;
    // State, then 16 fields up to the thread count.
    std::istringstream after(line.substr(line.rfind(')') + 1));
    std::vector<std::string> fields(18);
    for (auto& field : fields) after >> field;
    if (fields[0] == "Z" && fields[17] == "1") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << pid << " still runs";
}

TEST_F(JobsRun, OutputKeepsTheTotalsAndTheNewestBytesAndReadsPageByPage) {
  const std::string id = request_id(1);
  // 100,000 letters on standard output, a line on standard error.
  auto started = start(
      id, "awk 'BEGIN{for(i=0;i<100000;i++) printf \"%c\", 65+i%26}'; echo oops >&2; echo \"$PATH|$LANG|$FOO\" >&2");
  ASSERT_TRUE(started) << outcome(started);
  EXPECT_EQ((*started)["job_id"], id);
  EXPECT_NE((*started)["state"], "starting") << "the start waits for the worker to take over";

  std::string letters;
  for (int i = 0; i < 100000; ++i) letters += static_cast<char>('A' + i % 26);
  const Json record = wait_final(id);
  EXPECT_EQ(record["state"], "completed");
  EXPECT_EQ(record["exit_code"], 0);
  EXPECT_EQ(record["output_complete"], true);
  EXPECT_EQ(record["stdout_bytes"], 100000);
  EXPECT_EQ(decoded(record, "stdout"), letters.substr(100000 - kRetained));
  EXPECT_EQ(decoded(record, "stderr"),
            "oops\n/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin|en_US.UTF-8|\n")
      << "a cleared environment";
  EXPECT_TRUE(record.contains("download_progress") && record["download_progress"].is_null());
  EXPECT_FALSE(fs::exists(socket_of(id))) << "the worker removes its socket at the end";

  auto status = on("job_status", id);
  ASSERT_TRUE(status) << outcome(status);
  EXPECT_EQ(*status, Json::parse(R"({"cancel_requested":false,"exit_code":0,"job_id":")" + id +
                                 R"(","output_complete":true,"state":"completed","stderr_bytes":)" +
                                 std::to_string(count_of(record, "stderr_bytes")) + R"(,"stdout_bytes":100000})"));

  // Chained reads: every retained byte once, what dropped out counted once.
  std::string seen;
  std::uint64_t lost = 0;
  Json args = {{"max_bytes", 16384}};
  for (int page = 0; page < 10; ++page) {
    auto read = on("job_tail", id, args);
    ASSERT_TRUE(read) << outcome(read);
    lost += count_of(*read, "lost_bytes");
    EXPECT_EQ((*read)["total_bytes"], 100000);
    if ((*read)["output"] == "") break;
    seen += (*read)["output"].get<std::string>();
    args["cursor"] = (*read)["next_cursor"];
  }
  EXPECT_EQ(lost, 100000u - kRetained);
  EXPECT_EQ(seen, letters.substr(100000 - kRetained));
  auto on_stderr = on("job_tail", id, {{"stream", "stderr"}, {"max_bytes", 5}});
  ASSERT_TRUE(on_stderr) << outcome(on_stderr);
  EXPECT_EQ((*on_stderr)["output"], "oops\n");
  EXPECT_EQ((*on_stderr)["lost_bytes"], 0);

  // Forgetting frees the slot and the files.
  auto forgotten = on("job_forget", id);
  ASSERT_TRUE(forgotten) << outcome(forgotten);
  EXPECT_EQ(*forgotten, Json::parse(R"({"forgotten":true,"job_id":")" + id + "\"}"));
  for (const char* ext : {".json", ".status", ".new"}) EXPECT_FALSE(fs::exists(jobs_dir() / (id + ext))) << ext;
}

TEST_F(JobsRun, ACommandThatIgnoresTermIsKilledTwoSecondsAfterCancel) {
  const std::string id = request_id(2);
  start_printing(id, "trap 'echo term' TERM; echo ready; while :; do sleep 0.05; done");

  const auto asked = Clock::now();
  auto cancelled = on("job_cancel", id);
  ASSERT_TRUE(cancelled) << outcome(cancelled);
  EXPECT_EQ((*cancelled)["cancel_requested"], true) << "the reply waits for the acknowledgement";
  EXPECT_EQ((*cancelled)["state"], "running");
  wait_for(id, [](const Json& s) { return decoded(s, "stdout").find("term") != std::string::npos; });
  // A second request changes nothing: no second TERM, no later KILL.
  jobs_testing::send_control(socket_of(id), "cancel\n");

  const Json record = wait_final(id);
  EXPECT_GE(Clock::now() - asked, std::chrono::seconds(2));
  EXPECT_EQ(record["state"], "cancelled");
  EXPECT_EQ(record["exit_code"], -1);
  EXPECT_EQ(record["cancel_requested"], true);
  EXPECT_EQ(decoded(record, "stdout"), "ready\nterm\n");
}

TEST_F(JobsRun, ACommandThatExitsZeroOnCancelIsCancelledWithZero) {
  const std::string id = request_id(3);
  start_printing(id, "trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done");
  auto cancelled = on("job_cancel", id);
  ASSERT_TRUE(cancelled) << outcome(cancelled);
  const Json record = wait_final(id);
  EXPECT_EQ(record["state"], "cancelled");
  EXPECT_EQ(record["exit_code"], 0);
  auto again = on("job_cancel", id);
  ASSERT_TRUE(again) << outcome(again);
  EXPECT_EQ((*again)["state"], "cancelled") << "a finished job is answered without contacting anything";
}

TEST_F(JobsRun, OnlyExactlyCancelAndLineFeedCancels) {
  const std::string id = request_id(4);
  // A line per 50 ms, so every status record differs from the one before.
  start_printing(id, "i=0; while :; do i=$((i+1)); echo $i; sleep 0.05; done");
  for (std::string_view bytes : {"cancel", "cancel!", "CANCEL\n"}) {
    SCOPED_TRACE(std::string(bytes));
    ASSERT_TRUE(jobs_testing::send_control(socket_of(id), bytes));
    // Two more records: the connection has been served by then.
    for (int turn = 0; turn < 2; ++turn) {
      const auto before = count_of(stored(id), "stdout_bytes");
      wait_for(id, [&](const Json& s) { return count_of(s, "stdout_bytes") > before; });
    }
    const Json record = stored(id);
    EXPECT_EQ(record["state"], "running");
    EXPECT_EQ(record["cancel_requested"], false);
  }
  auto waited = on("job_wait", id, {{"wait_seconds", 1}});
  ASSERT_TRUE(waited) << outcome(waited);
  EXPECT_EQ((*waited)["state"], "running") << "answered once the wait is over";
  ASSERT_TRUE(jobs_testing::send_control(socket_of(id), "cancel\n"));
  EXPECT_EQ(wait_final(id)["state"], "cancelled");
}

TEST_F(JobsRun, AWaitingReadReturnsOutputThatArrivesMeanwhile) {
  const std::string id = request_id(8);
  const fs::path go = tree().dir("signals", 0777) / "go";
  auto started = start(id, "while [ ! -e " + go.string() + " ]; do sleep 0.01; done; echo go");
  ASSERT_TRUE(started) << outcome(started);
  std::thread signal([&] { std::ofstream(go) << "now"; });
  auto read = on("job_tail", id, {{"wait_seconds", 5}});
  signal.join();
  ASSERT_TRUE(read) << outcome(read);
  EXPECT_EQ((*read)["output"], "go\n");
  wait_final(id);
}

TEST_F(JobsRun, ThroughTheSignedDispatcher) {
  const std::string id = request_id(9);
  const std::uint64_t now = shell_testing::wall_now();
  auto call = [&](const std::string& name, const Json& args, const std::string& request) {
    const std::string params = shell_testing::signed_params(name, args, request, now).dump();
    AsUser as(*user_);
    return invoke(root(), name, params, now, execution_auth::built_in_key_text());
  };
  auto started = call("job_start", {{"command", "echo hello"}, {"cwd", "/"}}, id);
  ASSERT_TRUE(started) << outcome(started);
  wait_final(id);
  auto manifest_now = [&] {
    AsUser as(*user_);
    return *secure_json(*manifest_path(root(), id));
  }();
  EXPECT_EQ(manifest_now["expires_at"], now + 60) << "the authorization's expiry";
  EXPECT_EQ(manifest_now["client_session"], shell_testing::kSession);
  EXPECT_EQ(manifest_now["command"], "echo hello");
  EXPECT_EQ(manifest_now["cwd"], "/");
  EXPECT_EQ(manifest_now["cursor_key"].get<std::string>().size(), 43u);
  auto read = call("job_tail", {{"job_id", id}}, request_id(10));
  ASSERT_TRUE(read) << outcome(read);
  EXPECT_EQ((*read)["output"], "hello\n");
}

TEST_F(JobsRun, WhatTheCommandLeftInItsGroupEndsWithIt) {
  const std::string id = request_id(5);
  auto started = start(id, "sleep 1000 & echo $!");
  ASSERT_TRUE(started) << outcome(started);
  const Json record = wait_final(id);
  EXPECT_EQ(record["state"], "completed");
  EXPECT_EQ(record["output_complete"], true);
  const std::string pid = decoded(record, "stdout");
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie waiting for its new parent to reap it.
  const fs::path stat = "/proc/" + pid.substr(0, pid.size() - 1) + "/stat";
  std::string line;
  std::getline(std::ifstream(stat), line);
  EXPECT_TRUE(line.empty() || line.find(") Z ") != std::string::npos) << line;
}

TEST_F(JobsRun, AFailingCommandAndAMissingFolder) {
  const std::string id = request_id(6);
  auto started = start(id, "exit 3");
  ASSERT_TRUE(started) << outcome(started);
  const Json failed = wait_final(id);
  EXPECT_EQ(failed["exit_code"], 3) << failed.dump();
  EXPECT_EQ(stored(id)["state"], "failed");

  auto elsewhere = op("job_start", {{"command", "true"}, {"cwd", "/nonexistent"}}, caller(request_id(7)));
  EXPECT_EQ(outcome(elsewhere), "2 cwd must be an existing absolute directory.");
  EXPECT_FALSE(fs::exists(jobs_dir() / (request_id(7) + ".json")));
}

TEST_F(JobsRun, ADaemonEndsWithItsJob) {
  struct Case {
    const char* name;
    std::string then;
    bool cancel;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"the command ends", "exit 0", false, "completed"},
      {"the job is cancelled", "exec sleep 300", true, "cancelled"},
  };
  unsigned n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = request_id(++n);
    start_printing(id, with_daemon(id, c.then));
    if (c.cancel) {
      ASSERT_TRUE(on("job_cancel", id));
    }
    EXPECT_EQ(wait_final(id)["state"], c.state);
    EXPECT_TRUE(ended(pid_of(id, ".daemon")));
  }
}

// kill -9 of the worker mid-job, 33 times, each time with another first
// request: the job ends (daemon included), reads failed and says why, and is
// forgotten, so the 32 slots never fill up.
TEST_F(JobsRun, AJobWhoseWorkerWasKilledEndsAndIsForgotten) {
  const std::vector<std::pair<std::string, Json>> firsts = {
      {"job_status", Json::object()},       {"job_cancel", Json::object()}, {"job_wait", {{"wait_seconds", 1}}},
      {"job_tail", {{"stream", "stderr"}}}, {"job_forget", Json::object()},
  };
  for (unsigned round = 0; round < kMaxJobs + 1; ++round) {
    const auto& [first, arguments] = firsts[round % firsts.size()];
    SCOPED_TRACE(std::to_string(round) + " " + first);
    const std::string id = request_id(100 + round);
    start_printing(id, with_daemon(id, "exec sleep 300"));
    const pid_t worker = worker_of(id);
    ASSERT_GT(worker, 0);
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    wait_ended(worker);

    auto answer = on(first, id, arguments);
    ASSERT_TRUE(answer) << outcome(answer) << " " << stored(id).dump();
    EXPECT_TRUE(ended(pid_of(id, ".shell")));
    EXPECT_TRUE(ended(pid_of(id, ".daemon")));
    if (first == "job_forget") continue;
    EXPECT_EQ((*answer)["state"], "failed");
    const Json record = stored(id);
    EXPECT_EQ(record["state"], "failed");
    EXPECT_EQ(record["exit_code"], -1);
    EXPECT_EQ(decoded(record, "stdout"), "ready\n") << "the output so far stays";
    EXPECT_EQ(decoded(record, "stderr"), std::string(kWorkerDied) + "\n");
    EXPECT_EQ(count_of(record, "stderr_bytes"), kWorkerDied.size() + 1);
    if (first == "job_tail") {
      EXPECT_EQ((*answer)["output"], std::string(kWorkerDied) + "\n");
    }
    EXPECT_FALSE(fs::exists(socket_of(id)));
    auto forgotten = on("job_forget", id);
    ASSERT_TRUE(forgotten) << outcome(forgotten);
  }
  auto another = start(request_id(200), "true");
  ASSERT_TRUE(another) << outcome(another);
  wait_final(request_id(200));
}

}  // namespace
}  // namespace lumbra_shell::jobs
