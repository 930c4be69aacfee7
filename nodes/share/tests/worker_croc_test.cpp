// croc under supervision, in this process with shortened durations: croc and
// nettop are scripts (nettop does not exist here; the scripts play croc's
// exits and its byte counters). The control server over its real socket,
// nettop's output, the progress rule and the retry code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <future>
#include <sstream>

#include "lumbra_share/worker_croc.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_tools.hpp"

namespace lumbra_share {
namespace {

using namespace std::chrono_literals;
using shares::CrocOutcome;
using zorvik::testing::eventually;
using Kind = CrocOutcome::Kind;

TEST(ShareCounters, NettopOutputTable) {
  const std::string kHeader = ",bytes_in,bytes_out,\n";
  struct Case {
    std::string output;
    std::optional<std::uint64_t> reading;
  };
  const Case cases[] = {
      {kHeader, 0},
      {kHeader + "croc.77,100,23,\n", 123},
      {kHeader + "croc.77,100,23,\ncroc.78, +5 , 7 ,extra\n\n", 135},
      {"  ,bytes_in,bytes_out,  \r\ncroc.77,1,2,\r\n", 3},
      {kHeader + "croc.77,18446744073709551615,1,\n", 18446744073709551615u},
      {"", std::nullopt},
      {"time,bytes_in,bytes_out,\ncroc.77,1,2,\n", std::nullopt},
      {",bytes_out,bytes_in,\n", std::nullopt},
      {kHeader + "croc.77,1\n", std::nullopt},
      {kHeader + "croc.77,1,-2,\n", std::nullopt},
      {kHeader + "croc.77,1,2x,\n", std::nullopt},
      {kHeader + "croc.77,,2,\n", std::nullopt},
      {kHeader + "croc.77,1,2,\ngarbage\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os::imp::parse_counters(c.output), c.reading) << c.output;
}

TEST(ShareCounters, ReadsNettopForTheProcess) {
  zorvik::testing::FakeTools tools;
  const fs::path args = tools.path() / "args";
  tools.add("nettop", "echo \"$@\" > " + args.string() + "\nprintf ',bytes_in,bytes_out,\\ncroc.4242,1000,24,\\n'");
  EXPECT_EQ(os::imp::io_bytes(4242), 1024u);
  EXPECT_EQ(zorvik::testing::read_all(args), "-P -L1 -x -J bytes_in,bytes_out -p 4242\n");
  tools.add("nettop", "echo 'nettop: no such process'; exit 1");
  EXPECT_EQ(os::imp::io_bytes(4242), std::nullopt);
}

TEST(ShareProgress, OnlyGrowthOf64KiBCounts) {
  struct Step {
    std::uint64_t reading;
    bool counted;
    std::uint64_t total;
    bool started;
  };
  const std::vector<Step> steps = {
      {5000000, false, 0, false},     // the first reading is a baseline
      {5040000, false, 0, false},     // 40,000: not yet
      {5080000, true, 80000, false},  // 80,000 above the last counted reading
      {5080000 + 65535, false, 80000, false},
      {5080000 + 65536, true, 145536, false},
      {100, false, 145536, false},  // a lower reading is a new baseline
      {100 + 1000000, true, 1145536, true},
      {100 + 1000001, false, 1145536, true},
  };
  shares::Progress progress;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(progress.observe(steps[i].reading), steps[i].counted) << i;
    EXPECT_EQ(progress.counted, steps[i].total) << i;
    EXPECT_EQ(progress.started, steps[i].started) << i;
  }
  progress.relaunched();
  EXPECT_FALSE(progress.observe(9000000)) << "a new launch starts from a baseline";
  EXPECT_TRUE(progress.started);
}

TEST(ShareProgress, RetryCodeRotatesFiveCharacters) {
  const std::string code43 = "ABCDEfghijklmnopqrstuvwxyz0123456789-_abcde";
  ASSERT_EQ(code43.size(), 43u);
  EXPECT_EQ(shares::rotated_code(code43), code43.substr(5) + "ABCDE");
  EXPECT_EQ(shares::rotated_code("abcdef"), "fabcde");
  EXPECT_EQ(shares::rotated_code("abcde"), "abcde");
  EXPECT_EQ(shares::rotated_code("ab"), "ab");
}

// Scripts in a tool folder: croc (its behaviour per test) and nettop, which
// reads 0 the first time it is asked about a process, 1 MiB more on each of
// its next five answers, and 5 MiB from then on: every launch starts moving,
// whichever of its first readings the supervisor happens to take as its
// base on a loaded machine, and then stalls.
class ShareSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.add("nettop", "f=" + state("seen.") +
                             "$7\nn=$(cat $f 2>/dev/null || echo 0)\n[ $n -lt 5 ] && echo $((n + 1)) > $f\n"
                             "echo ',bytes_in,bytes_out,'\necho \"croc.$7,$((n * 1048576)),0,\"");
    timing_.start_window_first = 3s;
    timing_.start_window_retry = 3s;
    timing_.stall = 300ms;
    timing_.relaunch_wait = 50ms;
    timing_.retry_wait = 50ms;
    timing_.check_every = 1h;
    timing_.turn = 20ms;
    timing_.cancel_poll = 10ms;
    timing_.meter_every = 20ms;
  }

  std::string state(const std::string& name) const { return (tools_.path() / name).string(); }
  // croc: records its code and pid, then runs `body`.
  void croc(const std::string& body) {
    tools_.add("croc", "echo \"$CROC_SECRET\" >> " + state("codes") + "\necho $$ >> " + state("pids") + "\n" + body);
  }
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(zorvik::testing::read_all(state(name)));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  CrocOutcome run(
      const shares::Check& check = [] { return std::optional<std::string>(); }, std::chrono::milliseconds limit = 1h) {
    return shares::run_croc(control_, tools_.path() / "croc", tools_.path(),
                            {{"CROC_SECRET", kCode}, {"PATH", "/usr/bin:/bin"}}, {"--yes"}, check,
                            std::chrono::steady_clock::now() + limit, timing_);
  }
  // Whether the process is gone (or only waits to be reaped by someone else).
  static bool gone(const std::string& pid) {
    const std::string stat = zorvik::testing::read_all("/proc/" + pid + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }

  const std::string kCode = "ABCDEfghijklmnopqrstuvwxyz0123456789-_abcde";
  zorvik::testing::FakeTools tools_;
  ControlState control_;
  Timing timing_;
};

TEST_F(ShareSupervisor, PeerThatNeverJoinsEndsWhenTheStartWindowCloses) {
  tools_.add("nettop", "echo ',bytes_in,bytes_out,'");
  croc("exit 1");
  timing_.start_window_first = 500ms;
  const auto outcome = run();
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.message, shares::kNoStart);
  const auto codes = lines("codes");
  EXPECT_GE(codes.size(), 2u) << "croc is started again after each early exit";
  for (const auto& c : codes) EXPECT_EQ(c, kCode) << "no retry attempt after a first attempt that never started";
}

TEST_F(ShareSupervisor, StallRetriesOnTheRotatedCodeAndThenGivesUp) {
  croc("exec sleep 1000");
  int checks = 0;
  const auto outcome = run([&] {
    ++checks;
    return std::optional<std::string>();
  });
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(outcome.message, shares::kStopped);
  EXPECT_EQ(lines("codes"), (std::vector<std::string>{kCode, shares::rotated_code(kCode)}));
  EXPECT_EQ(checks, 2) << "the check runs once after each stall";
  for (const auto& pid : lines("pids")) EXPECT_TRUE(gone(pid)) << pid;
  EXPECT_EQ(control_.pid, 0);
}

TEST_F(ShareSupervisor, RetryOnTheRotatedCodeCanFinish) {
  croc("[ \"$CROC_SECRET\" = \"" + shares::rotated_code(kCode) + "\" ] && exit 0\nexec sleep 1000");
  const auto outcome = run();
  EXPECT_EQ(outcome.kind, Kind::Done);
  EXPECT_EQ(lines("codes").size(), 2u);
}

TEST_F(ShareSupervisor, CheckDeadlineAndStartFailureEndTheRun) {
  croc("sleep 1000 & echo $! >> " + state("children") + "\nwait");
  timing_.check_every = 50ms;
  // The check objects once croc has started its child, so the kill finds the
  // whole group however slowly croc gets going.
  auto stopped = run([&] { return lines("children").empty() ? std::nullopt : std::optional<std::string>("no room"); });
  EXPECT_EQ(stopped.kind, Kind::Stopped);
  EXPECT_EQ(stopped.message, "no room");
  ASSERT_FALSE(lines("children").empty());
  for (const auto& pid : lines("children")) EXPECT_TRUE(eventually([&] { return gone(pid); })) << "croc's group dies";

  timing_.check_every = 1h;
  auto late = run({}, 200ms);
  EXPECT_EQ(late.kind, Kind::Failed);
  EXPECT_EQ(late.message, shares::kTooLong);

  auto missing = shares::run_croc(control_, tools_.path() / "absent", tools_.path(), {}, {}, {},
                                  std::chrono::steady_clock::now() + 1h, timing_);
  EXPECT_EQ(missing.kind, Kind::Failed);
  EXPECT_EQ(missing.message, "croc could not be started.");
}

// croc that ends by itself, having started a child that would run on: the
// launch ends with croc's whole group all the same, whichever way it ends.
TEST_F(ShareSupervisor, CrocsGroupDiesWhenCrocEndsFirst) {
  struct Case {
    std::string end;
    Kind kind;
  };
  // One script for all cases (its end read from a file): a script rewritten
  // while an earlier launch's meter starts nettop could be held open there.
  croc("sleep 1000 & echo $! >> " + state("children") + "\n. " + state("end"));
  for (const auto& c :
       {Case{"exit 0", Kind::Done}, Case{"exit 1", Kind::Stopped}, Case{"kill -KILL $$", Kind::Stopped}}) {
    SCOPED_TRACE(c.end);
    fs::remove(state("children"));
    std::ofstream(state("end")) << c.end << "\n";
    const auto outcome = run([] { return std::optional<std::string>("no room"); });
    EXPECT_EQ(outcome.kind, c.kind);
    ASSERT_EQ(lines("children").size(), 1u);
    const std::string child = lines("children").front();
    EXPECT_TRUE(eventually([&] { return gone(child); })) << "croc's group dies";
  }
}

// Connects to `socket` and sends `bytes`; the connection stays open with the
// returned descriptor.
zorvik::UniqueFd connect_and_send(const fs::path& socket, const std::string& bytes) {
  zorvik::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return fd;
}

TEST_F(ShareSupervisor, CancelOnTheControlSocketKillsCrocsGroup) {
  zorvik::testing::TempDir home;
  const fs::path root = home / "root";
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0700));
  const std::string id = "0123abcd-0000-4000-8000-000000000001";
  auto shared = std::make_shared<ControlState>();
  auto served = os::imp::serve_control(root, id, shared);
  ASSERT_TRUE(served) << served.error().message;
  const fs::path socket = *control_path(root, id);
  EXPECT_EQ(os::imp::serve_control(root, id, shared).error().message, "Share control unavailable.")
      << "a second server cannot bind the same socket";

  // No progress: croc keeps running until it is cancelled.
  tools_.add("nettop", "echo ',bytes_in,bytes_out,'");
  timing_.start_window_first = 1h;
  croc("sleep 1000 & echo $! >> " + state("children") + "\nwait");
  auto running = std::async(std::launch::async, [&] {
    return shares::run_croc(*shared, tools_.path() / "croc", tools_.path(), {{"PATH", "/usr/bin:/bin"}}, {}, {},
                            std::chrono::steady_clock::now() + 1h, timing_);
  });
  ASSERT_TRUE(eventually([&] { return !lines("children").empty() && shared->pid > 0; }));

  // A client that says nothing, and one that says something else, hold up
  // nothing: the next cancel still arrives.
  auto silent = connect_and_send(socket, "");
  auto other = connect_and_send(socket, "status\n");
  EXPECT_FALSE(shared->cancelled);
  connect_and_send(socket, "cancel\n");
  EXPECT_EQ(running.get().kind, Kind::Cancelled);
  EXPECT_TRUE(shared->cancelled);
  for (const auto& pid : lines("children")) EXPECT_TRUE(eventually([&] { return gone(pid); }));
  char byte;
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0) << "nothing is written back; the connection is closed";

  // Cancelled before croc would start: no launch.
  const auto launches = lines("pids").size();
  EXPECT_EQ(shares::run_croc(*shared, tools_.path() / "croc", tools_.path(), {}, {}, {},
                             std::chrono::steady_clock::now() + 1h, timing_)
                .kind,
            Kind::Cancelled);
  EXPECT_EQ(lines("pids").size(), launches);

  *served = os::imp::Served();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the socket goes with the server";
}

}  // namespace
}  // namespace lumbra_share
