// The process runner against real /bin/sh children: how a child ended, what
// it wrote, its exact environment and folder, the time limit with SIGTERM
// and SIGKILL, and descriptors.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/process.hpp"
#include "testing/eventually.hpp"
#include "testing/scoped_signal.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra {
namespace {

using Env = std::map<std::string, std::string>;
using zorvik::testing::ScopedSignal;

// One call of the runner.
struct Call {
  std::string executable;
  std::vector<std::string> arguments;
  Env environment = {};
  double timeout = 10;
  std::optional<std::string> workingDirectory = std::nullopt;

  ProcessOutput run() const { return runProcess(executable, arguments, environment, timeout, workingDirectory); }
};

Call sh(std::string script, double timeout = 10) {
  return Call{"/bin/sh", {"-c", std::move(script)}, {}, timeout};
}

TEST(RunProcess, ReportsHowTheChildEndedAndWhatItWrote) {
  struct Outcome {
    const char* name;
    Call call;
    bool ignoreTerm;  // the helper (and so the child) ignores SIGTERM
    std::int32_t status;
    bool timedOut;
    std::size_t stdoutSize;
    std::string stdoutPrefix;
    std::string stderrText;
  };
  const std::string threeMB = "head -c 3000000 /dev/zero | tr '\\0' x; printf 0123456789 >&2";
  const Env twoVars{{"B", "x y"}, {"A", "1"}};
  const std::vector<Outcome> cases = {
      {"exit code", sh("echo out; echo err >&2; exit 3"), false, 3, false, 4, "out\n", "err\n"},
      {"killed by signal 9", sh("kill -9 $$"), false, 9, false, 0, "", ""},
      {"timeout, SIGTERM ends it", {"/bin/sleep", {"600"}, {}, 0.2}, false, 1, true, 0, "", ""},
      {"timeout 0, SIGTERM ignored, SIGKILL ends it", {"/bin/sleep", {"600"}, {}, 0}, true, 1, true, 0, "", ""},
      {"3 MB: the first 1 MiB kept, the child runs to its end", sh(threeMB, 30), false, 0, false, kProcessStreamLimit,
       "xxxx", "0123456789"},
      {"a grandchild keeps the pipes open", sh("sleep 5 & echo started", 30), false, 1, true, 8, "started\n", ""},
      {"exactly the given environment", {"/usr/bin/env", {}, twoVars}, false, 0, false, 10, "A=1\nB=x y\n", ""},
      {"an empty environment", {"/usr/bin/env", {}}, false, 0, false, 0, "", ""},
      {"the working folder", {"/bin/pwd", {}, {}, 10, "/usr/share"}, false, 0, false, 11, "/usr/share\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedSignal> ignore;
    if (c.ignoreTerm) ignore.emplace(SIGTERM, SIG_IGN);
    const auto out = c.call.run();
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.timedOut, c.timedOut);
    EXPECT_EQ(out.stdout.size(), c.stdoutSize);
    EXPECT_EQ(out.stdout.substr(0, c.stdoutPrefix.size()), c.stdoutPrefix);
    EXPECT_EQ(out.stderr, c.stderrText);
  }
}

TEST(RunProcess, RefusesBadInputAndReportsSpawnErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string nul("a\0b", 3);
  struct Refusal {
    const char* name;
    Call call;
    int error;
  };
  const std::vector<Refusal> cases = {
      {"\"=\" in a key", {"/bin/true", {}, {{"A=B", "x"}}}, EINVAL},
      {"an empty key", {"/bin/true", {}, {{"", "x"}}}, EINVAL},
      {"a NaN timeout", {"/bin/true", {}, {}, nan}, EINVAL},
      {"an infinite timeout", {"/bin/true", {}, {}, inf}, EINVAL},
      {"a negative timeout", {"/bin/true", {}, {}, -0.5}, EINVAL},
      {"NUL in an argument", {"/bin/true", {nul}}, EINVAL},
      {"NUL in a value", {"/bin/true", {}, {{"A", nul}}}, EINVAL},
      {"NUL in the working folder", {"/bin/true", {}, {}, 1, nul}, EINVAL},
      {"a missing program", {"/nonexistent/program", {}}, ENOENT},
      {"a relative name is not searched for", {"true", {}, {{"PATH", "/usr/bin:/bin"}}}, ENOENT},
      {"a missing working folder", {"/bin/true", {}, {}, 1, "/nonexistent/folder"}, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call.run();
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category()));
    }
  }
}

TEST(RunProcess, AChildThatCannotBeCollectedIsAnUnknownOutcome) {
  // With SIGCHLD ignored the kernel reaps the child itself.
  ScopedSignal autoReap(SIGCHLD, SIG_IGN);
  try {
    runProcess("/bin/true", {}, {}, 10);
    ADD_FAILURE() << "no failure";
  } catch (const LumbraFailure& f) {
    EXPECT_EQ(f.code, "PROCESS_UNKNOWN");
    EXPECT_EQ(f.message, "Child process completion could not be confirmed.");
    EXPECT_FALSE(f.retryable);
    EXPECT_TRUE(f.unknownOutcome);
  }
}

// The descriptors the child's shell holds, one number a line.
const char* kListDescriptors = "ls /proc/$$/fd";

TEST(RunProcess, TheChildHoldsOnlyItsStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  const bool haveInput = ::fcntl(0, F_GETFD) >= 0;
  const auto out = runProcess("/bin/sh", {"-c", kListDescriptors}, {{"PATH", "/usr/bin:/bin"}}, 10);
  ::close(leaked);
  EXPECT_EQ(out.stdout, haveInput ? "0\n1\n2\n" : "1\n2\n");
  EXPECT_EQ(out.status, 0);
}

TEST(RunProcess, WorksWhenTheHelperStartedWithItsStandardDescriptorsClosed) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    std::string answer;
    try {
      const auto out = runProcess("/bin/sh", {"-c", std::string("echo err >&2; ") + kListDescriptors},
                                  {{"PATH", "/usr/bin:/bin"}}, 10);
      answer = out.stdout + "|" + out.stderr;
    } catch (const std::exception& e) {
      answer = std::string("threw: ") + e.what();
    }
    (void)!::write(report[1], answer.data(), answer.size());
    _exit(0);
  }
  ::close(report[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // No standard input to pass on; the pipes took none of the standard numbers.
  EXPECT_EQ(answer, "1\n2\n|err\n");
}

// The detached program as the system sees it: its session (neither the
// helper's nor its own, so it can never take a terminal), its parent (not the
// helper), its descriptors (the null device on 0 to 2 and nothing else,
// though the helper holds one open without close-on-exec) and its arguments.
TEST(RunDetached, TheProgramOutlivesTheCallerAloneInASessionOfItsOwn) {
  testing::TempDir dir;
  const auto report = dir / "report";
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  runDetached("/bin/sh", {"-c", R"(echo "$$ $1|$2" > "$3.part" && mv "$3.part" "$3" && exec sleep 60)", "sh",
                          "one two", "", report.string()});
  ::close(leaked);
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(report); }));
  std::ifstream in(report);
  pid_t pid = 0;
  std::string arguments;
  in >> pid;
  std::getline(in >> std::ws, arguments);
  EXPECT_EQ(arguments, "one two|");
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  // The shell is replaced by sleep once its report is in place.
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream comm(proc + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }));
  // Its descriptors, each with what it names. sleep itself opens and closes
  // files as it starts (its locale), so the list is taken until it settles:
  // a descriptor passed on from the helper would stay.
  using Descriptors = std::vector<std::pair<std::string, std::string>>;
  const Descriptors expected = {{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  Descriptors fds;
  const bool settled = testing::eventually([&] {
    fds.clear();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(it->path(), link_ec);
      if (!link_ec) fds.emplace_back(it->path().filename().string(), target.string());
    }
    std::ranges::sort(fds);
    return !ec && fds == expected;
  });
  EXPECT_TRUE(settled);
  EXPECT_EQ(fds, expected);
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_NE(::getsid(pid), pid);
  std::ifstream stat(proc + "/stat");
  std::string skip;
  pid_t parent = 0;
  stat >> skip >> skip >> skip >> parent;
  EXPECT_NE(parent, ::getpid());
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace zorvik::lumbra
