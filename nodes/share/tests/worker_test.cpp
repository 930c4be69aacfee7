// The share worker as the plug-in starts it: the built program, run as the
// unprivileged test user with an empty environment, over real install
// roots. Its command line, the checks before croc runs, and whole transfers
// between a sending and a receiving worker through the croc stand-in and its
// relay on loopback.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>

#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "lumbra_share/worker.hpp"
#include "platform/linux/host_tools.hpp"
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
using namespace std::chrono_literals;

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

// One computer: an install root with the worker, and the croc and nettop
// stand-ins (nettop reports a process's byte counters from /proc) beside it.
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
    fs::copy_file(ZORVIK_NETTOP_STANDIN, c.bin / "nettop");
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
    // Written as the plug-in leaves it: owner-only, the test user's.
    tree_.dir(fs::relative(c.shares(), tree_.path()).string(), 0700);
    tree_.file(fs::relative(c.shares() / (id + ".json"), tree_.path()).string(), m.dump(), 0600);
    tree_.give(*user_);
  }

  Json read(const fs::path& file) const {
    auto text = zorvik::read_file(file);
    if (!text) return Json::object();
    auto value = zorvik::parse_json_strict(*text);
    return value && value->is_object() ? *value : Json::object();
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
    std::vector<std::string> args = {ZORVIK_CROC_STANDIN,
                                     "relay",
                                     "--listen-file",
                                     (tree_ / "relay.addr").string(),
                                     "--pass",
                                     "pass-word",
                                     "--log",
                                     (tree_ / "relay.log").string()};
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
  put(a_, uuid(5), "send", item, {{"schema", 2}});
  put(a_, uuid(6), "send", item, {{"schema", nullptr}});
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
      {"id not UTF-8", {worker, root, std::string(1, '\xff') + id.substr(1)}, true, 1, id},
      {"relative root", {worker, "a/root", id}, true, 1, id},
      {"missing root", {worker, (tree_ / "nowhere/root").string(), id}, true, 1, id},
      {"no manifest", {worker, root, uuid(4)}, true, 1, id},
      {"manifest of another id", {worker, root, other}, true, 1, other},
      {"manifest not owner-only", {worker, root, uuid(3)}, true, 1, uuid(3)},
      {"manifest of another schema", {worker, root, uuid(5)}, true, 1, uuid(5)},
      {"manifest without a schema", {worker, root, uuid(6)}, true, 1, uuid(6)},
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
    std::optional<std::uint64_t> late = std::nullopt;  // start_by this many seconds before the worker runs
  };
  const std::vector<Case> cases = {
      {"second run", "send", work / "report.txt", {{"code", nullptr}}, "This share was already started once."},
      {"no relay password",
       "receive",
       tree_ / "inbox",
       {{"relay_pass", nullptr}},
       "This share was already started once."},
      {"100 s late", "send", work / "report.txt", {}, "The share was not started in time.", 100},
      {"no start_by", "send", work / "report.txt", {{"start_by", nullptr}}, "The share was not started in time."},
      {"start_by not a number",
       "send",
       work / "report.txt",
       {{"start_by", "soon"}},
       "The share was not started in time."},
      // 50 s late still starts: it gets as far as croc.
      {"50 s late, croc not pinned",
       "send",
       work / "report.txt",
       {{"croc", (tree_ / "a/plain-croc").string()}},
       std::string(shares::kNotPinned),
       50},
      {"no croc", "send", work / "report.txt", {{"croc", nullptr}}, std::string(shares::kNotPinned)},
      {"sensitive file inside",
       "send",
       work / "project",
       {},
       ".env is a sensitive file or folder, which cannot be shared."},
      {"link as the item", "send", work / "link", {}, "Only a file or a folder can be shared."},
      {"destination not writable", "receive", tree_ / "locked", {}, "The destination folder cannot be written."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = uuid(100 + static_cast<unsigned>(i));
    Json changes = c.changes;
    if (c.late) changes["start_by"] = now_secs() - *c.late;
    put(a_, id, c.role, c.place, changes);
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

// Both workers started at once, as the two computers' plug-ins would.
struct Pair {
  pid_t sender, receiver;
};

class ShareTransfer : public ShareWorker {
 protected:
  Pair begin(const std::string& id, const fs::path& item) {
    put(a_, id, "send", item);
    put(b_, id, "receive", tree_ / "inbox");
    return {start({a_.worker().string(), a_.root.string(), id}, user_),
            start({b_.worker().string(), b_.root.string(), id}, user_)};
  }
  fs::path staging(const std::string& id) const { return staging_of(tree_ / "inbox", id); }
};

TEST_F(ShareTransfer, ItemArrivesWithMatchingDigest) {
  start_relay();
  tree_.file("work/album/b", "bee");
  tree_.file("work/album/a/c", std::string(3 * 1048576, 'c'));
  tree_.file("work/album/a/deeper/d", "dee");
  tree_.dir("work/album/empty");
  const std::string id = uuid(200);
  const Pair p = begin(id, tree_ / "work/album");
  EXPECT_EQ(finish(p.sender), 0);
  EXPECT_EQ(finish(p.receiver), 0);

  const Json sent = status(a_, id), got = status(b_, id);
  EXPECT_EQ(sent.value("state", ""), "completed") << sent;
  EXPECT_EQ(got.value("state", ""), "completed") << got;
  for (const char* member : {"name", "size", "files", "sha256"}) EXPECT_EQ(sent[member], got[member]) << member;
  EXPECT_EQ(got["name"], "album");
  EXPECT_EQ(got["files"], 3);
  EXPECT_EQ(got["size"], 3 * 1048576 + 6);
  EXPECT_EQ(got["path"], (tree_ / "inbox/album").string());
  EXPECT_FALSE(sent.contains("path"));
  auto arrived = shares::digest(tree_ / "inbox/album");
  ASSERT_TRUE(arrived) << arrived.error();
  EXPECT_EQ(arrived->sha256, got["sha256"]);
  EXPECT_TRUE(fs::is_directory(tree_ / "inbox/album/empty"));
  EXPECT_FALSE(fs::exists(staging(id)));
  for (const Computer* c : {&a_, &b_}) {
    const Json m = manifest(*c, id);
    EXPECT_FALSE(m.contains("code") || m.contains("relay_pass")) << m;
    EXPECT_FALSE(fs::exists(c->shares() / (short_id(id) + ".sock")));
  }
  const std::string log = zorvik::testing::read_all(tree_ / "relay.log");
  EXPECT_NE(log.find("send " + kCode + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("receive " + kCode + "\n"), std::string::npos) << log;

  // How croc was run on each side.
  const auto sends = croc_runs(a_), receives = croc_runs(b_);
  ASSERT_FALSE(sends.empty());
  ASSERT_FALSE(receives.empty());
  const std::vector<std::string> common = {"--yes", "--quiet", "--disable-clipboard"};
  auto with = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), common.begin(), common.end());
    return Json(rest);
  };
  EXPECT_EQ(sends.back()["args"], with({"send", "--transport", "relay", "--", (tree_ / "work/album").string()}));
  EXPECT_EQ(receives.back()["args"], with({"--overwrite", "--out", staging(id).string()}));
  for (const Computer* c : {&a_, &b_}) {
    const Json run = croc_runs(*c).back();
    EXPECT_EQ(run["env"],
              Json({"CROC_SECRET=" + kCode, "CROC_RELAY=" + relay_, "CROC_PASS=pass-word", "HOME=" + c->home().string(),
                    "PATH=/usr/bin:/bin", "LANG=en_US.UTF-8", "HTTPS_PROXY=http://127.0.0.1:9"}));
    EXPECT_EQ(run["cwd"], c->home().string());
    EXPECT_EQ(run["group_leader"], true);
    EXPECT_EQ(run["streams"], Json({"/dev/null", "/dev/null", "/dev/null"}));
  }
  struct stat st {};
  ASSERT_EQ(::stat((b_.root / "nodes/lumbra-share/bin/croc-11.5.4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(zorvik::sha256_hex(zorvik::read_file(b_.root / "nodes/lumbra-share/bin/croc-11.5.4").value()),
            pinned_croc_sha256());
}

TEST_F(ShareTransfer, ExistingNameKeepsTheOldItem) {
  start_relay();
  tree_.file("work/notes.txt", "new notes");
  tree_.file("inbox/notes.txt", "old notes");
  const std::string id = uuid(201);
  const Pair p = begin(id, tree_ / "work/notes.txt");
  EXPECT_EQ(finish(p.sender), 0);
  EXPECT_EQ(finish(p.receiver), 0);
  EXPECT_EQ(status(a_, id).value("state", ""), "completed");
  const Json got = status(b_, id);
  EXPECT_EQ(got.value("state", ""), "failed");
  EXPECT_EQ(got.value("error", ""), "notes.txt already exists in that folder; nothing was replaced.");
  EXPECT_EQ(zorvik::testing::read_all(tree_ / "inbox/notes.txt"), "old notes");
  EXPECT_FALSE(fs::exists(staging(id)));
}

TEST_F(ShareTransfer, CancelKillsCrocAndRemovesTheStagingFolder) {
  // The relay stops forwarding early, so the transfer hangs until cancelled.
  start_relay({"--stall-after", "100000", "--stall-pairs", "1"});
  const fs::path big = tree_.file("work/big.bin", "");
  fs::resize_file(big, 8 * 1048576);
  const std::string id = uuid(202);
  const Pair p = begin(id, big);
  ASSERT_TRUE(eventually(
      [&] {
        return status(b_, id).value("state", "") == "transferring" && fs::exists(staging(id) / "big.bin") &&
               !croc_runs(a_).empty() && !croc_runs(b_).empty();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(status(a_, id).value("state", ""), "transferring");
  // The plug-in's cancel, as the test user.
  for (const Computer* c : {&b_, &a_}) {
    auto r = nodes_testing::run_self({"--cancel", c->root.string(), id}, user_);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(finish(p.receiver), 0);
  EXPECT_EQ(finish(p.sender), 0);
  EXPECT_EQ(status(b_, id).value("state", ""), "cancelled");
  EXPECT_EQ(status(a_, id).value("state", ""), "cancelled");
  EXPECT_FALSE(status(b_, id).contains("error"));
  EXPECT_FALSE(fs::exists(staging(id)));
  EXPECT_FALSE(fs::exists(tree_ / "inbox/big.bin"));
  for (const Computer* c : {&a_, &b_}) {
    const pid_t croc = croc_runs(*c).back()["pid"];
    EXPECT_TRUE(eventually([&] { return ::kill(-croc, 0) != 0; })) << "croc's process group is gone";
  }
}

// In the child (see main), as the test user: the share plug-in's start of
// one side of a share, as its `send` or `receive` operation makes it. Prints
// the answer.
int start_side(const Json& c) {
  const fs::path root = c["root"].get<std::string>();
  const Json params = {{"share_id", c["id"]}, {"code", kCode}, {"relay", c["relay"]}, {"relay_pass", "pass-word"}};
  auto found = runtime(root, share_testing::kBinding);
  if (!found) {
    std::cout << share_testing::outcome(found) << std::endl;
    return 1;
  }
  const StartRequest request{c["op"],
                             &params,
                             share_testing::kBinding,
                             share_testing::kSession,
                             now_secs() + 60,
                             c["place"].get<std::string>(),
                             *found};
  auto view = start(root, request);
  std::cout << (view ? view->dump() : share_testing::outcome(view)) << std::endl;
  return view ? 0 : 1;
}

TEST_F(ShareTransfer, StartedByThePlugIn) {
  start_relay();
  tree_.file("work/album/a/b", "bee");
  tree_.file("work/album/c", "sea");
  const std::string id = uuid(210);
  struct Side {
    Computer* computer;
    std::string op;
    fs::path place;
  };
  for (const Side& side : {Side{&a_, "send", tree_ / "work/album"}, Side{&b_, "receive", tree_ / "inbox"}}) {
    const Computer& c = *side.computer;
    const Json runtime_file = {{"schema", 1},
                               {"binding_id", share_testing::kBinding},
                               {"worker_path", c.worker().string()},
                               {"croc_path", (c.bin / "croc").string()}};
    tree_.file(fs::relative(c.root / "config/lumbra-share-runtime.json", tree_.path()).string(), runtime_file.dump(),
               0600);
    fs::permissions(c.root / "config", fs::perms(0700));
    tree_.give(*user_);
    const Json request = {
        {"root", c.root.string()}, {"id", id}, {"op", side.op}, {"place", side.place.string()}, {"relay", relay_}};
    auto r = nodes_testing::run_self({"--start", request.dump()}, user_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Json view = Json::parse(r.out);
    EXPECT_EQ(view["share_id"], id);
    // A worker slow to come up is still "starting" when the answer is given;
    // the final states below show that both took their share up.
    const std::string state = view.value("state", "");
    EXPECT_TRUE(state != "failed" && state != "cancelled" && state != "unknown") << view;
  }
  const auto final_state = [&](const Computer& c) {
    const std::string state = status(c, id).value("state", "");
    return state == "completed" || state == "failed" || state == "cancelled";
  };
  ASSERT_TRUE(eventually([&] { return final_state(a_) && final_state(b_); }, std::chrono::seconds(90)))
      << status(a_, id) << status(b_, id) << zorvik::testing::read_all(tree_ / "relay.log");
  EXPECT_EQ(status(a_, id).value("state", ""), "completed") << status(a_, id);
  const Json got = status(b_, id);
  EXPECT_EQ(got.value("state", ""), "completed") << got;
  EXPECT_EQ(got["sha256"], status(a_, id)["sha256"]);
  EXPECT_EQ(zorvik::testing::read_all(tree_ / "inbox/album/a/b"), "bee");
  for (const Computer* c : {&a_, &b_})
    EXPECT_TRUE(eventually([&] { return !fs::exists(c->shares() / (short_id(id) + ".sock")); }));
}

// In the child (see main), as the test user: the shares of `id` under the
// given roots run side by side with shortened durations, nettop taken from
// `tools`. Prints the exit statuses. The start windows and the stall are
// still far longer than a meter reading takes on a loaded machine, so a
// transfer that moves is never taken for one that stalled.
int run_shares(const Json& c) {
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(fs::path(c["tools"].get<std::string>()));
  Timing t;
  t.start_window_first = t.start_window_retry = std::chrono::milliseconds(c.value("start_window_ms", 30000));
  t.stall = 3s;
  t.relaunch_wait = t.retry_wait = 100ms;
  t.check_every = 100ms;
  t.turn = 20ms;
  t.cancel_poll = 10ms;
  t.meter_every = 50ms;
  const auto roots = c["roots"].get<std::vector<std::string>>();
  std::vector<int> exits(roots.size(), -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < roots.size(); ++i)
    threads.emplace_back([&, i] { exits[i] = shares::worker(roots[i], c["id"].get<std::string>(), t); });
  for (auto& th : threads) th.join();
  std::cout << Json(exits).dump() << std::endl;
  return 0;
}

// Whole shares with the supervisor's durations shortened, run in a child of
// this test as the test user: stalls, the retry, a peer that never comes,
// and a receiver running out of room.
class ShareSupervised : public ShareTransfer {
 protected:
  void SetUp() override {
    ShareTransfer::SetUp();
    if (!user_) return;
    fs::copy_file(ZORVIK_NETTOP_STANDIN, tree_.dir("tools") / "nettop");
  }
  // Runs the shares of `id` on the given computers; their exit statuses.
  Json run(const std::string& id, const std::vector<const Computer*>& computers, Json config = Json::object()) {
    Json roots = Json::array();
    for (const auto* c : computers) roots.push_back(c->root.string());
    tree_.give(*user_);
    config.update({{"tools", (tree_ / "tools").string()}, {"roots", roots}, {"id", id}});
    auto r = nodes_testing::run_self({"--run-shares", config.dump()}, user_);
    EXPECT_EQ(r.status, 0) << r.err;
    auto exits = zorvik::parse_json_strict(r.out);
    return exits ? *exits : Json();
  }
  std::vector<std::string> relay_log() const {
    std::vector<std::string> out;
    std::istringstream in(zorvik::testing::read_all(tree_ / "relay.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> staged(const std::string& id) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(staging(id), ec)) names.push_back(e.path().filename().string());
    return names;
  }
  // 6 MiB sent through a relay whose first `stalls` pairs hang after 2 MiB
  // (a pair meets only after the meters took their first readings, which
  // come every 50 ms).
  void stalling_transfer(const std::string& id, int stalls) {
    start_relay({"--pair-delay-ms", "3000", "--stall-after", "2097152", "--stall-pairs", std::to_string(stalls)});
    put(a_, id, "send", tree_.file("work/big.bin", std::string(6 * 1048576, 'b')));
    put(b_, id, "receive", tree_ / "inbox");
    EXPECT_EQ(run(id, {&a_, &b_}), Json({0, 0}));
  }
  const std::string rotated_ = shares::rotated_code(kCode);
};

TEST_F(ShareSupervised, StallThenRetryOnTheRotatedCodeCompletes) {
  const std::string id = uuid(300);
  stalling_transfer(id, 1);
  EXPECT_EQ(status(a_, id).value("state", ""), "completed") << status(a_, id);
  const Json got = status(b_, id);
  EXPECT_EQ(got.value("state", ""), "completed") << got;
  EXPECT_EQ(got["sha256"], zorvik::sha256_hex(std::string(6 * 1048576, 'b')));
  const auto log = relay_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(std::set<std::string>(log.begin(), log.begin() + 2),
            (std::set<std::string>{"send " + kCode, "receive " + kCode}));
  EXPECT_EQ(std::set<std::string>(log.begin() + 2, log.end()),
            (std::set<std::string>{"send " + rotated_, "receive " + rotated_}));
}

TEST_F(ShareSupervised, SecondStallGivesUpAndTheReceiverKeepsWhatArrived) {
  const std::string id = uuid(301);
  stalling_transfer(id, 2);
  for (const Computer* c : {&a_, &b_}) {
    const Json s = status(*c, id);
    EXPECT_EQ(s.value("state", ""), "failed") << s;
    EXPECT_EQ(s.value("error", ""), shares::kStopped);
  }
  EXPECT_EQ(staged(id), std::vector<std::string>{"big.bin"}) << "kept for a later share to resume";
  EXPECT_EQ(relay_log().size(), 4u);
}

TEST_F(ShareSupervised, PeerThatNeverComes) {
  start_relay({"--peer-wait-ms", "100"});
  const std::string id = uuid(302);
  put(b_, id, "receive", tree_ / "inbox");
  EXPECT_EQ(run(id, {&b_}, {{"start_window_ms", 3000}}), Json({0}));
  const Json s = status(b_, id);
  EXPECT_EQ(s.value("state", ""), "failed") << s;
  EXPECT_EQ(s.value("error", ""), shares::kNoStart);
  const auto log = relay_log();
  EXPECT_GE(log.size(), 2u) << "croc was started again after each early exit";
  for (const auto& line : log) EXPECT_EQ(line, "receive " + kCode) << "no second attempt";
  EXPECT_TRUE(fs::is_directory(staging(id)));
}

TEST_F(ShareSupervised, ReceiverWithoutRoomStopsAndKeepsNothing) {
  // The destination is a small volume; the item would need far more.
  const fs::path inbox = tree_.dir("small");
  if (::mount("tmpfs", inbox.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{inbox};
  start_relay({"--stall-after", "100000", "--stall-pairs", "1"});
  const fs::path big = tree_.file("work/big.bin", "");
  fs::resize_file(big, 64 * 1048576);
  const std::string id = uuid(303);
  put(a_, id, "send", big);
  put(b_, id, "receive", inbox);
  EXPECT_EQ(run(id, {&a_, &b_}, {{"start_window_ms", 3000}}), Json({0, 0}));
  const Json s = status(b_, id);
  EXPECT_EQ(s.value("state", ""), "failed") << s;
  EXPECT_EQ(s.value("error", ""),
            "There is not enough free space on this computer for this share: it needs about 67 MB more and 16 MB is "
            "free. Nothing was kept.");
  EXPECT_FALSE(fs::exists(staging_of(inbox, id)));
  EXPECT_EQ(status(a_, id).value("state", ""), "failed") << "the sender finds its peer gone";
}

}  // namespace
}  // namespace lumbra_share

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--cancel") return lumbra_share::cancel(argv[2], argv[3]) ? 0 : 1;
  if (argc == 3 && std::string(argv[1]) == "--start") return lumbra_share::start_side(zorvik::Json::parse(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "--run-shares")
    return lumbra_share::run_shares(zorvik::Json::parse(argv[2]));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
