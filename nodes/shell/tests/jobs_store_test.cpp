// The job store as the plug-in keeps it: the folder and its lock, the worker
// check, the 32-job bound and the reservation, ownership, how a job is
// observed when its worker is gone, forgetting and resuming.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.hpp"
#include "jobs_fixture.hpp"
#include "lumbra_shell/dispatch.hpp"
#include "lumbra_shell/job_tail.hpp"

namespace lumbra_shell::jobs {
namespace {

using jobs_testing::AsUser;
using jobs_testing::manifest;
using jobs_testing::outcome;
using jobs_testing::status;
using shell_testing::request_id;
using shell_testing::wall_now;

constexpr const char* kGone = "Only a known completed job can be forgotten; unknown ownership is preserved.";

// A listening socket of the test user standing in for a live worker's
// control socket.
class Listener {
 public:
  Listener(const nodes_testing::TestUser& user, const fs::path& path) {
    AsUser as(user);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      ADD_FAILURE() << "listen " << path;
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  int fd_ = -1;
};

class JobsStore : public jobs_testing::JobsTest {
 protected:
  fs::path socket_of(const std::string& id) const {
    AsUser as(*user_);
    return *control(root(), id);
  }
  std::string state_of(const std::string& id) const {
    auto s = on("job_status", id);
    return s ? (*s)["state"].get<std::string>() : outcome(s);
  }
};

TEST_F(JobsStore, FolderPathsAndLock) {
  AsUser as(*user_);
  auto folder = dir(root());
  ASSERT_TRUE(folder) << outcome(folder);
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(outcome(manifest_path(root(), "0000000-0000-4000-8000-0000000000001")), "2 Invalid job ID.");
  const std::string upper = "ABCDEF01-0000-4000-8000-00000000000A";
  EXPECT_EQ(*control(root(), upper), *folder / "ABCDEF0100004000.sock");
  EXPECT_EQ(*status_path(root(), upper), *folder / (upper + ".status"));

  // The lock file must be ours alone.
  {
    auto held = lock(root());
    ASSERT_TRUE(held) << outcome(held);
  }
  ASSERT_EQ(::chmod((*folder / "lock").c_str(), 0644), 0);
  EXPECT_EQ(outcome(lock(root())), "4 Job inventory lock unsafe.");
  ASSERT_EQ(::chmod((*folder / "lock").c_str(), 0600), 0);
  ASSERT_EQ(::link((*folder / "lock").c_str(), (*folder / "lock2").c_str()), 0);
  EXPECT_EQ(outcome(lock(root())), "4 Job inventory lock unsafe.");
}

TEST_F(JobsStore, ASocketPathOver103BytesRefusesTheStartBeforeAnyFile) {
  // /srv/zorvik-nodes-XXXXXX/<40>/nodes/lumbra-shell/jobs/<16>.sock: 111 bytes.
  shell_testing::Install deep(*user_, std::string(40, 'r'));
  deep.write("config/lumbra-shell-runtime.json",
             Json{{"schema", 1}, {"binding_id", shell_testing::kBinding}, {"worker_path", worker_.string()}}.dump());
  AsUser as(*user_);
  const std::string id = request_id(1);
  EXPECT_EQ(outcome(control(deep.root(), id)), "2 State path is too long for managed jobs.");
  EXPECT_EQ(outcome(execute(deep.root(), "job_start", {{"command", "true"}, {"cwd", "/"}}, caller(id))),
            "2 State path is too long for managed jobs.");
  EXPECT_FALSE(fs::exists(deep.root() / "nodes/lumbra-shell/jobs" / (id + ".json")));
}

TEST_F(JobsStore, AnOpenOrForeignJobsFolderIsRefused) {
  {
    AsUser as(*user_);
    ASSERT_TRUE(dir(root()));
  }
  ASSERT_EQ(::chmod(jobs_dir().c_str(), 0770), 0);
  EXPECT_EQ(outcome(start(request_id(1), "true")), "4 Job directory is not private.");
  ASSERT_EQ(::chmod(jobs_dir().c_str(), 0755), 0);
  ASSERT_EQ(::chown(jobs_dir().c_str(), 0, 0), 0);
  EXPECT_EQ(outcome(start(request_id(1), "true")), "4 Job directory belongs to another user.");
  fs::remove(jobs_dir());
  fs::create_directory_symlink(root() / "config", jobs_dir());
  EXPECT_EQ(outcome(start(request_id(1), "true")), "4 Unsafe job directory.");
}

TEST_F(JobsStore, WorkerRuntime) {
  const auto& t = tree();
  const fs::path writable = t.file("bin/writable", "x", 0775);
  const fs::path plain = t.file("bin/plain", "x", 0644);
  const fs::path linked = t.file("bin/linked", "x", 0755);
  fs::create_hard_link(linked, t / "bin/linked-2");
  const fs::path via_link = t.link("bin/via-link", worker_);
  auto runtime_file = [](const Json& worker, const Json& changes = Json::object()) {
    Json v = {{"schema", 1}, {"binding_id", shell_testing::kBinding}, {"worker_path", worker}};
    for (const auto& [k, val] : changes.items()) v[k] = val;
    return v;
  };
  const std::string update = "4 Update the Mac app to enable managed jobs.";
  const std::string mismatch = "4 Managed job runtime does not match this device.";
  const std::string unsafe = "4 Managed job runtime is unsafe.";
  struct Case {
    const char* name;
    std::optional<Json> file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"good", runtime_file(worker_.string()), "ok"},
      {"missing", std::nullopt, "4 Local policy or execution record could not be opened safely."},
      {"worker not text", runtime_file(1), update},
      {"fourth member", runtime_file(worker_.string(), {{"croc_path", "/x"}}), mismatch},
      {"schema 2", runtime_file(worker_.string(), {{"schema", 2}}), mismatch},
      {"other binding", runtime_file(worker_.string(), {{"binding_id", "bind-2"}}), mismatch},
      {"relative worker", runtime_file("bin/lumbra-shell-worker"), mismatch},
      {"group-writable", runtime_file(writable.string()), unsafe},
      {"not executable", runtime_file(plain.string()), unsafe},
      {"hard-linked", runtime_file(linked.string()), unsafe},
      {"a folder", runtime_file((t / "bin").string()), unsafe},
      {"through a link", runtime_file(via_link.string()), "4 Unsafe job worker."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root() / "config/lumbra-shell-runtime.json");
    if (c.file) write_runtime(*c.file);
    AsUser as(*user_);
    auto got = runtime(root(), shell_testing::kBinding);
    EXPECT_EQ(outcome(got), c.expected);
    if (got) {
      EXPECT_EQ(*got, worker_);
    }
  }
  // Every start answers with the check's refusal, and get_status reports it.
  write_runtime(runtime_file(worker_.string(), {{"croc_path", "/x"}}));
  EXPECT_EQ(outcome(start(request_id(1), "true")), mismatch);
  auto switches = [&] {
    AsUser as(*user_);
    auto s = invoke(root(), "get_status", "{}", wall_now(), execution_auth::built_in_key_text());
    return s ? (*s)["managed_jobs_available"] : Json(outcome(s));
  };
  EXPECT_EQ(switches(), false);
  install_worker();
  EXPECT_EQ(switches(), true);
}

TEST_F(JobsStore, ThirtyTwoManifestsRefuseAStartWhateverTheirStates) {
  const std::uint64_t later = wall_now() + 600;
  for (unsigned n = 1; n <= 31; ++n) {
    const std::string id = request_id(n);
    put(manifest(id, later), status(id, n % 2 ? "completed" : "running"));
  }
  install_->write("nodes/lumbra-shell/jobs/notes.txt", "not a job");
  install_->write("nodes/lumbra-shell/jobs/" + request_id(900) + ".status", "{}");
  auto thirty_second = start(request_id(32), "true");
  ASSERT_TRUE(thirty_second) << outcome(thirty_second);
  EXPECT_EQ(outcome(start(request_id(33), "true")),
            "2 Job storage is full (32 jobs). Forget a completed job before starting another.");
  EXPECT_FALSE(fs::exists(jobs_dir() / (request_id(33) + ".json")));
}

TEST_F(JobsStore, ARepeatedStartIdIsAnsweredByTheReservationAndStartsNothing) {
  const std::string id = request_id(1);
  ASSERT_TRUE(start(id, "echo first"));
  const Json first = wait_final(id);
  ASSERT_EQ(first["state"], "completed");
  EXPECT_EQ(outcome(start(id, "echo second > /dev/null; exit 9")),
            "8 OUTCOME_UNKNOWN: job launch was already reserved; inspect this job ID instead of starting it again.");
  EXPECT_EQ(stored(id), first);

  // Even when the first start could not launch its worker.
  const std::string other = request_id(2);
  fs::permissions(worker_, fs::perms(0755));
  fs::rename(worker_, worker_.string() + ".away");
  std::ofstream(worker_) << "#!/nonexistent/interpreter\n";
  fs::permissions(worker_, fs::perms(0755));
  EXPECT_EQ(outcome(start(other, "true")),
            "8 OUTCOME_UNKNOWN: reserved job could not be launched. Inspect its job ID; do not repeat launch.");
  EXPECT_EQ(stored(other)["state"], "starting") << "the reservation stays";
  EXPECT_EQ(outcome(start(other, "true")),
            "8 OUTCOME_UNKNOWN: job launch was already reserved; inspect this job ID instead of starting it again.");

  // A socket already at the control path: nothing is written.
  const std::string third = request_id(3);
  Listener squatter(*user_, socket_of(third));
  EXPECT_EQ(outcome(start(third, "true")), "4 Job control collision; no process was started.");
  EXPECT_FALSE(fs::exists(jobs_dir() / (third + ".json")));
}

TEST_F(JobsStore, AnotherSessionOrBindingIsRefused) {
  const std::string id = request_id(1);
  put(manifest(id, wall_now() + 600), status(id, "completed"));
  const std::string refused = "4 This job belongs to another device or client session.";
  auto who = caller(request_id(2));
  who.client_session = std::string(64, 'd');
  for (const char* name : {"job_status", "job_wait", "job_tail", "job_cancel", "job_forget", "download_resume"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(op(name, {{"job_id", id}}, who)), refused);
  }
  who = caller(request_id(2));
  who.binding_id = "bind-2";
  EXPECT_EQ(outcome(op("job_status", {{"job_id", id}}, who)), refused);
  EXPECT_EQ(outcome(op("job_status", {{"job_id", request_id(3)}}, caller(request_id(2)))),
            "4 Local policy or execution record could not be opened safely.")
      << "no such job";
  EXPECT_EQ(outcome(op("job_status", Json::object(), caller(request_id(2)))), "2 Invalid job ID.");

  // A record naming another job is refused as such.
  put(manifest(request_id(4), wall_now() + 600), status(request_id(5), "completed"));
  EXPECT_EQ(outcome(on("job_status", request_id(4))), "4 Job status identity mismatch.");
}

TEST_F(JobsStore, AJobWithoutAWorkerReadsUnknownAndIsNotContacted) {
  const std::uint64_t now = wall_now();
  const std::string running = request_id(1), starting = request_id(2), overdue = request_id(3);
  put(manifest(running, now + 600), status(running, "running"));
  put(manifest(starting, now + 600), status(starting, "starting"));
  put(manifest(overdue, now), status(overdue, "starting"));
  EXPECT_EQ(state_of(running), "unknown");
  EXPECT_EQ(state_of(starting), "starting") << "until its deadline";
  EXPECT_EQ(state_of(overdue), "unknown") << "a deadline equal to now has passed";
  EXPECT_EQ(stored(running)["state"], "running") << "the file is left as it is";

  auto cancel = on("job_cancel", running);
  ASSERT_TRUE(cancel) << outcome(cancel);
  EXPECT_EQ((*cancel)["state"], "unknown");
  auto waited = on("job_wait", starting, {{"wait_seconds", 5}});
  ASSERT_TRUE(waited) << outcome(waited);
  EXPECT_EQ((*waited)["state"], "starting") << "answered at once";
  EXPECT_EQ(outcome(on("download_resume", running)).substr(0, 42), "4 Resume requires a known failed/cancelled");

  // A worker that answers is seen again.
  Listener alive(*user_, socket_of(running));
  EXPECT_EQ(state_of(running), "running");
}

// The start time in /proc/<pid>/stat, 0 when there is none.
std::uint64_t start_of(pid_t pid) {
  std::string line;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), line);
  if (line.empty()) return 0;
  std::istringstream after(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) after >> field;
  return std::stoull(field);
}

// `sleep 300` as the test user, leading a group of its own.
pid_t sleeper(const nodes_testing::TestUser& user) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char program[] = "/bin/sleep", seconds[] = "300";
    char* argv[] = {program, seconds, nullptr};
    if (::setpgid(0, 0) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0) ::execv(program, argv);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  while (pid > 0 && start_of(pid) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pid;
}

// A running record naming its worker and its command's group by id and
// start time, with no worker answering: only a worker that is surely gone
// settles the job, and only a group whose leader is surely the recorded one
// is killed.
TEST_F(JobsStore, AWorkerIsGoneOnlyWhenItsIdAndStartTimeSaySo) {
  const pid_t self = ::getpid();
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  struct Case {
    const char* name;
    pid_t worker;
    std::uint64_t worker_start;
    bool group_marked;  // the group named with its leader's own start time
    const char* state;
    bool group_killed;
  };
  const std::vector<Case> cases = {
      {"the worker runs", self, start_of(self), true, "unknown", false},
      {"the worker's id names a later process", self, start_of(self) + 1, false, "failed", false},
      {"no process has the worker's id", ended, 1, true, "failed", true},
  };
  unsigned n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = request_id(++n);
    const pid_t group = sleeper(*user_);
    ASSERT_GT(group, 0);
    Json record = status(id, "running", "out", std::nullopt, false);
    record.update({{kWorkerPid, c.worker},
                   {kWorkerStart, c.worker_start},
                   {kProcessGroup, group},
                   {kProcessGroupStart, start_of(group) + (c.group_marked ? 0 : 1)}});
    put(manifest(id, wall_now() + 600), record);
    install_->write("nodes/lumbra-shell/jobs/" + id + ".new", "{");

    EXPECT_EQ(state_of(id), c.state);
    // Killed by now, when at all; a minute is only the give-up.
    pid_t waited = 0;
    for (int i = 0; i < (c.group_killed ? 6000 : 1) && waited == 0; ++i) {
      waited = ::waitpid(group, nullptr, WNOHANG);
      if (waited == 0 && c.group_killed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(waited == group, c.group_killed);
    if (waited != group) {
      ::kill(group, SIGKILL);
      ::waitpid(group, nullptr, 0);
    }
    const Json kept = stored(id);
    if (std::string(c.state) == "unknown") {
      EXPECT_EQ(kept, record) << "the file is left as it is";
      continue;
    }
    EXPECT_EQ(kept["state"], "failed");
    EXPECT_EQ(kept["exit_code"], -1);
    EXPECT_EQ(zorvik::base64url_decode(kept["stdout"].get<std::string>()), "out");
    EXPECT_EQ(zorvik::base64url_decode(kept["stderr"].get<std::string>()), std::string(kWorkerDied) + "\n");
    EXPECT_FALSE(kept.contains(kWorkerPid));
    EXPECT_FALSE(fs::exists(jobs_dir() / (id + ".new"))) << "the dead worker's half-written record";
    EXPECT_TRUE(on("job_forget", id));
  }
}

TEST_F(JobsStore, ForgettingFinalJobsAndAbandonedOnes) {
  const std::uint64_t now = wall_now();
  const std::string done = request_id(1), live = request_id(2), gone = request_id(3), stuck = request_id(4);
  put(manifest(done, now + 600), status(done, "completed"));
  install_->write("nodes/lumbra-shell/jobs/" + done + ".part", "partial");
  put(manifest(live, now + 600), status(live, "running"));
  Listener alive(*user_, socket_of(live));
  put(manifest(gone, now - 1), status(gone, "running"));
  put(manifest(stuck, now + 600), status(stuck, "running"));

  EXPECT_EQ(outcome(on("job_forget", live)), std::string("4 ") + kGone);
  EXPECT_EQ(outcome(on("job_forget", stuck)), std::string("4 ") + kGone) << "its deadline has not passed";
  ASSERT_TRUE(on("job_forget", done));
  for (const char* ext : {".json", ".status", ".part"}) EXPECT_FALSE(fs::exists(jobs_dir() / (done + ext))) << ext;
  EXPECT_EQ(outcome(on("job_status", done)), "4 Local policy or execution record could not be opened safely.");

  // Past its deadline with nothing answering: the worker is gone for good,
  // and what it left behind goes with the job.
  install_->write("nodes/lumbra-shell/jobs/" + gone + ".new", "{");
  {
    AsUser as(*user_);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const fs::path stale = socket_of(gone);
    std::memcpy(addr.sun_path, stale.c_str(), stale.native().size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(socket_of(gone)));
  EXPECT_EQ(state_of(gone), "unknown");
  auto forgotten = on("job_forget", gone);
  ASSERT_TRUE(forgotten) << outcome(forgotten);
  for (const char* ext : {".json", ".status", ".new"}) EXPECT_FALSE(fs::exists(jobs_dir() / (gone + ext))) << ext;
  EXPECT_FALSE(fs::exists(socket_of(gone)));
}

TEST_F(JobsStore, ALeftoverTemporaryFileBlocksTheJobsWrites) {
  const std::string id = request_id(1);
  put(manifest(id, wall_now() + 600), status(id, "running"));
  install_->write("nodes/lumbra-shell/jobs/" + id + ".new", "{");
  AsUser as(*user_);
  EXPECT_EQ(outcome(atomic(*status_path(root(), id), status(id, "completed"))),
            "4 Managed job storage or control unavailable.");
  EXPECT_TRUE(fs::exists(jobs_dir() / (id + ".new"))) << "the failing write keeps it";
}

TEST_F(JobsStore, ResumeRelaunchesAFailedDownloadWithAFreshKey) {
  const std::string id = request_id(1), command_job = request_id(2);
  Json m = manifest(id, wall_now() + 600, nullptr);
  m["download"] = {{"etag", "\"e\""},
                   {"expected_sha256", std::string(64, 'a')},
                   {"host", "downloads.example"},
                   {"origin", "https://downloads.example"},
                   {"path", (tree() / "dest/file.bin").string()},
                   {"total_bytes", 10},
                   {"url", "https://downloads.example/file.bin"}};
  put(m, status(id, "failed"));
  put(manifest(command_job, wall_now() + 600), status(command_job, "failed"));
  install_->write("nodes/lumbra-shell/jobs/" + id + ".new", "{");
  const std::string refused =
      "4 Resume requires a known failed/cancelled download and disconnected old worker; unknown jobs are never "
      "relaunched.";
  EXPECT_EQ(outcome(on("download_resume", command_job)), refused);

  std::string old_cursor;
  {
    AsUser as(*user_);
    old_cursor = *encode_cursor(m, "stdout", 0);
  }
  auto who = caller(request_id(3), 900);
  auto resumed = op("download_resume", {{"job_id", id}}, who);
  ASSERT_TRUE(resumed) << outcome(resumed);
  // The worker refuses the download (there is no download policy), and
  // says why in a final record.
  const Json record = wait_final(id);
  EXPECT_EQ(record["state"], "failed");
  EXPECT_EQ(record["download_progress"]["path"], m["download"]["path"]);

  Json now_manifest;
  {
    AsUser as(*user_);
    now_manifest = *secure_json(*manifest_path(root(), id));
  }
  EXPECT_EQ(now_manifest["expires_at"], who.expires_at);
  EXPECT_NE(now_manifest["cursor_key"], m["cursor_key"]);
  EXPECT_EQ(now_manifest["client_session"], m["client_session"]);
  EXPECT_EQ(outcome(on("job_tail", id, {{"cursor", old_cursor}})),
            "4 Output cursor was changed or belongs to another job.");
}

}  // namespace
}  // namespace lumbra_shell::jobs
