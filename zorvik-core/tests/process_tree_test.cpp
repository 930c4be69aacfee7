// Children, CPU time and disk bytes of real processes, as a watcher of a
// process tree reads them.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/process_tree.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"

using namespace zorvik_core::platform;
using zorvik::testing::BackgroundProcess;
using zorvik::testing::eventually;
using zorvik::testing::TempDir;

namespace {

class Shell {
 public:
  Shell(const TempDir& dir, const std::string& script)
      : process_({.args = {"/bin/sh", "-c", script}, .cwd = dir.path(), .out = dir / "out", .err = dir / "err"}) {}
  ~Shell() { kill_tree(pid()); }
  pid_t pid() const { return process_.pid(); }

 private:
  static void kill_tree(pid_t pid) {
    ::kill(pid, SIGSTOP);
    if (auto children = child_pids(pid))
      for (pid_t c : *children) kill_tree(c);
    ::kill(pid, SIGKILL);
  }
  BackgroundProcess process_;
};

std::vector<pid_t> sorted_children(pid_t pid, std::size_t max_ids = 4096) {
  auto r = child_pids(pid, max_ids);
  if (!r) return {};
  std::sort(r->begin(), r->end());
  return *r;
}

pid_t pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

}  // namespace

TEST(ProcessTree, ListsTheChildrenOfAProcessUpToTheLimit) {
  TempDir dir;
  Shell sh(dir, "sleep 30 & echo $! > a; sleep 30 & echo $! > b; (sleep 30; :) & echo $! > c; : > ready; wait");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "ready"); }));
  std::vector<pid_t> want{pid_in(dir / "a"), pid_in(dir / "b"), pid_in(dir / "c")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted_children(sh.pid()), want);
  EXPECT_EQ(child_pids(sh.pid(), 2).value().size(), 2u);
  // Only direct children: the subshell's sleep is its own child.
  ASSERT_TRUE(eventually([&] { return sorted_children(pid_in(dir / "c")).size() == 1; }));
  EXPECT_TRUE(sorted_children(pid_in(dir / "a")).empty());
}

TEST(ProcessTree, ReadsCpuTicksAndDiskBytes) {
  TempDir dir;
  // Writes 4 MiB through to the disk, then spins in a child.
  Shell sh(dir,
           "dd if=/dev/zero of=data bs=1M count=4 conv=fsync 2>/dev/null; : > written; "
           "(while :; do :; done) & echo $! > spinner; wait");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "spinner"); }));
  auto shell = process_usage(sh.pid());
  ASSERT_TRUE(shell) << shell.error().render();
  // The finished dd's traffic is counted to the shell that waited for it.
  EXPECT_GE(shell->write_bytes, 4u * 1024 * 1024);

  const pid_t spinner = pid_in(dir / "spinner");
  std::uint64_t first = process_usage(spinner).value().cpu_ticks;
  EXPECT_TRUE(eventually([&] {
    auto u = process_usage(spinner);
    return u && u->cpu_ticks > first;
  }));
}

TEST(ProcessTree, AProcessThatIsGoneCannotBeRead) {
  pid_t gone = 0;
  {
    TempDir dir;
    BackgroundProcess done({.args = {"/bin/true"}, .out = dir / "out", .err = dir / "err"});
    gone = done.pid();
    ASSERT_TRUE(done.wait_exit(std::chrono::seconds(10)));
  }
  EXPECT_FALSE(child_pids(gone));
  EXPECT_FALSE(process_usage(gone));
  EXPECT_TRUE(process_usage(::getpid()));
}
