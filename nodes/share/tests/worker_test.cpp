// The share worker as the plug-in starts it: the built program, run as the
// unprivileged test user with an empty environment, over real install
// roots. Its command line, the checks before croc runs, and whole transfers
// between a sending and a receiving worker through the croc stand-in and its
// relay on loopback.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "lumbra_share/worker.hpp"
#include "share_fixture.hpp"
#include "testing/background_process.hpp"
#include "testing/eventually.hpp"

namespace lumbra_share {
namespace {

using share_testing::kCode;
using share_testing::now_secs;
using share_testing::uuid;
using zorvik::Json;
using zorvik::testing::eventually;

// Starts `args` in a process group of its own with an empty environment and
// the null device as its standard streams, as `user` when given.
pid_t start(const std::vector<std::string>& args, const std::optional<nodes_testing::TestUser>& user) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) ::_exit(126);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  return pid;
}

// The exit status of `pid`, which must end within two minutes.
int finish(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " did not end";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// This thread's effective ids as the test user's for the object's life.
class AsUser {
 public:
  explicit AsUser(const nodes_testing::TestUser& user) {
    if (::setegid(user.gid) != 0 || ::seteuid(user.uid) != 0) throw std::runtime_error("seteuid");
  }
  ~AsUser() {
    if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
};

// One computer: an install root with the worker, a croc and a nettop beside
// the worker (nettop reads the process's byte counters from /proc).
struct Computer {
  fs::path root, bin;
  fs::path shares() const { return root / "nodes/lumbra-share/shares"; }
  fs::path home() const { return root / "nodes/lumbra-share/home"; }
  fs::path worker() const { return bin / "lumbra-share-worker"; }
};

class ShareWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    a_ = computer("a");
    b_ = computer("b");
    tree_.dir("work");
    tree_.dir("inbox");
  }

  Computer computer(const std::string& name) {
    Computer c{tree_.dir(name + "/root", 0700), tree_.dir(name + "/bin")};
    fs::copy_file(ZORVIK_SHARE_WORKER, c.worker());
    fs::copy_file(ZORVIK_CROC_STANDIN, c.bin / "croc");
    tree_.file(name + "/bin/nettop",
               "#!/bin/sh\necho ',bytes_in,bytes_out,'\n"
               "r=$(/bin/sed -n 's/^rchar: //p' /proc/$7/io) && w=$(/bin/sed -n 's/^wchar: //p' /proc/$7/io) || exit 1\n"
               "echo \"croc.$7,$r,$w,\"\n",
               0755);
    return c;
  }

  // A manifest as the plug-in writes it, members changed (null removes).
  void put(const Computer& c, const std::string& id, const std::string& role, const fs::path& place,
           const Json& changes = Json::object()) {
    Json m = share_testing::manifest(id, role, place);
    m["croc"] = (c.bin / "croc").string();
    m["relay"] = relay_;
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        m.erase(k);
      } else {
        m[k] = v;
      }
    }
    tree_.give(*user_);
    AsUser as(*user_);
    auto file = manifest_path(c.root, id);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(lumbra_share::atomic(*file, m));
  }

  Json read(const fs::path& file) const {
    auto text = zorvik::read_file(file);
    if (!text) return Json();
    auto value = zorvik::parse_json_strict(*text);
    return value ? *value : Json();
  }
  Json status(const Computer& c, const std::string& id) const { return read(c.shares() / (id + ".status")); }
  Json manifest(const Computer& c, const std::string& id) const { return read(c.shares() / (id + ".json")); }
  // Each croc run's record: arguments, environment, folder, group, streams.
  std::vector<Json> croc_runs(const Computer& c) const {
    std::vector<Json> runs;
    std::istringstream in(zorvik::read_file(c.home() / "croc-standin.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);) runs.push_back(Json::parse(line));
    return runs;
  }

  int run_worker(const Computer& c, const std::string& id) {
    return finish(start({c.worker().string(), c.root.string(), id}, user_));
  }

  // A relay on loopback that both computers' croc meet at.
  void start_relay(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {ZORVIK_CROC_STANDIN,       "relay", "--listen-file", (tree_ / "relay.addr").string(),
                                     "--pass",                  "pass-word", "--log",     (tree_ / "relay.log").string()};
    args.insert(args.end(), options.begin(), options.end());
    relay_process_.emplace(zorvik::testing::BackgroundProcess::Options{
        .args = args, .out = tree_ / "relay.out", .err = tree_ / "relay.err"});
    ASSERT_TRUE(eventually([&] { return fs::exists(tree_ / "relay.addr"); }));
    relay_ = std::string(zorvik::testing::read_all(tree_ / "relay.addr"));
    relay_.pop_back();
  }

  std::optional<nodes_testing::TestUser> user_;
  nodes_testing::TestTree tree_;
  Computer a_, b_;
  std::string relay_ = "127.0.0.1:9";
  std::optional<zorvik::testing::BackgroundProcess> relay_process_;
};

TEST_F(ShareWorker, CommandLineContract) {
  const std::string id = uuid(1), other = uuid(2);
  const fs::path item = tree_.file("work/report.txt", "report");
  put(a_, id, "send", item);
  put(a_, other, "send", item, {{"share_id", id}});  // filed under `other`, naming `id`
  put(a_, uuid(3), "send", item);
  fs::permissions(a_.shares() / (uuid(3) + ".json"), fs::perms(0644));
  const std::string root = a_.root.string(), worker = a_.worker().string();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool as_user;
    int exit;
    std::string untouched;  // a share whose manifest keeps its secrets and gets no status
  };
  const std::vector<Case> cases = {
      {"no arguments", {worker}, true, 2, id},
      {"one argument", {worker, root}, true, 2, id},
      {"three arguments", {worker, root, id, "x"}, true, 2, id},
      {"administrator", {worker, root, id}, false, 1, id},
      {"id not a UUID", {worker, root, id.substr(1)}, true, 1, id},
      {"id not UTF-8", {worker, root, "\xff" + id.substr(1)}, true, 1, id},
      {"relative root", {worker, "a/root", id}, true, 1, id},
      {"missing root", {worker, (tree_ / "nowhere/root").string(), id}, true, 1, id},
      {"no manifest", {worker, root, uuid(4)}, true, 1, id},
      {"manifest of another id", {worker, root, other}, true, 1, other},
      {"manifest not owner-only", {worker, root, uuid(3)}, true, 1, uuid(3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finish(start(c.args, c.as_user ? user_ : std::nullopt)), c.exit) << c.name;
    EXPECT_EQ(manifest(a_, c.untouched).value("code", ""), kCode) << c.name;
    EXPECT_FALSE(fs::exists(a_.shares() / (c.untouched + ".status"))) << c.name;
    EXPECT_FALSE(fs::exists(a_.shares() / (uuid(4) + ".status"))) << c.name;
  }
  std::size_t sockets = 0;
  for (const auto& e : fs::directory_iterator(a_.shares())) sockets += e.path().extension() == ".sock";
  EXPECT_EQ(sockets, 0u);

  // A file where the control socket goes: the share cannot be controlled,
  // so it ends at once, saying so.
  tree_.file("a/root/nodes/lumbra-share/shares/" + short_id(id) + ".sock", "");
  tree_.give(*user_);
  EXPECT_EQ(run_worker(a_, id), 1);
  const Json s = status(a_, id);
  EXPECT_EQ(s.value("state", ""), "failed");
  EXPECT_EQ(s.value("error", ""), "Share control unavailable.");
}

TEST_F(ShareWorker, ChecksBeforeCrocRuns) {
  tree_.file("work/report.txt", "report");
  tree_.file("work/project/src/main.c", "int main;");
  tree_.file("work/project/.env", "TOKEN=1");
  tree_.link("work/link", "report.txt");
  tree_.file("a/plain-croc", "#!/bin/sh\nexit 0\n", 0755);
  tree_.dir("locked");  // the test user cannot write here
  const fs::path work = tree_ / "work";

  struct Case {
    std::string name;
    std::string role;
    fs::path place;
    Json changes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"second run", "send", work / "report.txt", {{"code", nullptr}}, "This share was already started once."},
      {"no relay password", "receive", tree_ / "inbox", {{"relay_pass", nullptr}},
       "This share was already started once."},
      {"100 s late", "send", work / "report.txt", {{"start_by", now_secs() - 100}},
       "The share was not started in time."},
      {"no start_by", "send", work / "report.txt", {{"start_by", nullptr}}, "The share was not started in time."},
      {"start_by not a number", "send", work / "report.txt", {{"start_by", "soon"}},
       "The share was not started in time."},
      // 50 s late still starts: it gets as far as croc.
      {"50 s late, croc not pinned", "send", work / "report.txt",
       {{"start_by", now_secs() - 50}, {"croc", (tree_ / "a/plain-croc").string()}}, std::string(shares::kNotPinned)},
      {"no croc", "send", work / "report.txt", {{"croc", nullptr}}, std::string(shares::kNotPinned)},
      {"sensitive file inside", "send", work / "project", {},
       ".env is a sensitive file or folder, which cannot be shared."},
      {"link as the item", "send", work / "link", {}, "Only a file or a folder can be shared."},
      {"destination not writable", "receive", tree_ / "locked", {}, "The destination folder cannot be written."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = uuid(100 + static_cast<unsigned>(i));
    put(a_, id, c.role, c.place, c.changes);
    ::lchown((tree_ / "locked").c_str(), 0, 0);
    EXPECT_EQ(run_worker(a_, id), 0) << c.name;
    const Json s = status(a_, id);
    EXPECT_EQ(s.value("state", ""), "failed") << c.name;
    EXPECT_EQ(s.value("error", ""), c.error) << c.name;
    EXPECT_EQ(s.value("share_id", ""), id) << c.name;
    EXPECT_EQ(s.value("role", ""), c.role) << c.name;
    EXPECT_NEAR(s.value("at", 0.0), static_cast<double>(now_secs()), 30) << c.name;
    const Json m = manifest(a_, id);
    EXPECT_FALSE(m.contains("code") || m.contains("relay_pass")) << c.name << ": no secret stays on disk";
    EXPECT_FALSE(fs::exists(a_.shares() / (short_id(id) + ".sock"))) << c.name;
  }
  EXPECT_TRUE(croc_runs(a_).empty()) << "croc never ran";
  EXPECT_FALSE(fs::exists(a_.root / "nodes/lumbra-share/bin/croc-11.5.4.new"));
  EXPECT_FALSE(fs::exists(staging_of(tree_ / "locked", uuid(109))));
}

}  // namespace
}  // namespace lumbra_share
