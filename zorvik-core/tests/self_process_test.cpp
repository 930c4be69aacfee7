// The running process seen through the platform: its executable, its own
// arguments, replacing its image, and the stand-in tools found from its folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/host_tools.hpp"
#include "platform/self_process.hpp"
#include "testing/env.hpp"

namespace fs = std::filesystem;
namespace platform = zorvik_core::platform;
using zorvik::testing::TempDir;

namespace {

constexpr const char* kProbe = "ZORVIK_TEST_SELF_PROBE";        // "exec" or "tool"
constexpr const char* kMarker = "ZORVIK_TEST_SELF_MARKER";      // file the first image opens
constexpr const char* kReplaced = "ZORVIK_TEST_SELF_REPLACED";  // set for the next image

// The image that replaced the first: reports how many descriptors it holds on
// the marker, its executable and the arguments it holds.
void report_replacement(const fs::path& marker) {
  std::printf("marker descriptors %d\n", zorvik::testing::descriptors_open_on(marker));
  auto exe = platform::current_executable();
  std::printf("exe %s\n", exe ? exe->c_str() : exe.error().render().c_str());
  auto args = platform::own_arguments();
  if (!args) std::printf("arguments %s\n", args.error().render().c_str());
  for (const auto& a : args.value_or(std::vector<std::string>{})) std::printf("arg [%s]\n", a.c_str());
}

// With ZORVIK_TEST_SELF_PROBE set this program is a child of the tests below:
// it does its part and exits before any test runs.
const bool probe_ran = [] {
  const char* mode = std::getenv(kProbe);
  if (!mode) return false;
  if (std::string(mode) == "tool") {
    std::printf("%s\n", platform::host_tools::tool("launchctl").path.c_str());
  } else if (std::getenv(kReplaced)) {
    report_replacement(std::getenv(kMarker));
  } else {
    // Left in stdout's buffer (a pipe): the exec must not lose it.
    std::printf("first image\n");
    if (::open(std::getenv(kMarker), O_RDONLY | O_CREAT, 0600) < 0) std::printf("marker not opened\n");
    ::setenv(kReplaced, "1", 1);
    auto exe = platform::current_executable();
    zorvik::Error error = exe ? platform::exec_same_arguments(*exe) : exe.error();
    std::printf("exec failed: %s\n", error.render().c_str());
  }
  std::fflush(stdout);
  std::_Exit(0);
}();

}  // namespace

TEST(SelfProcess, ReplacedImageKeepsArgumentsAndBufferedOutputButNoDescriptors) {
  TempDir dir;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Started through a symlink: argv[0] stays as given, the executable is the file itself.
  const fs::path link = dir / "through-link";
  fs::create_symlink(self, link);
  const std::vector<std::string> args = {link.string(), "", "two words", ""};
  auto res = zorvik::testing::run_process(
      {.args = args,
       .env = {{kProbe, "exec"}, {kMarker, fs::weakly_canonical(dir / "marker").string()}, {kReplaced, std::nullopt}}});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "first image\nmarker descriptors 0\nexe " + self.string() + "\narg [" + link.string() +
                         "]\narg []\narg [two words]\narg []\n")
      << res.err;
}

TEST(SelfProcess, FailedReplacementNamesTheProgram) {
  TempDir dir;
  const fs::path missing = dir / "missing";
  EXPECT_EQ(platform::exec_same_arguments(missing).render(),
            "execv " + missing.string() + ": No such file or directory");
}

// A copy of this program placed in <prefix>/bin reports where it finds
// launchctl: in the prefix's libexec/zorvik, beside the program, or else in
// the build tree's bin (fixed when the program was built), where the
// stand-ins of this build are.
TEST(StandInTools, FoundFromTheProgramsFolderInstalledFirst) {
  struct Case {
    const char* name;
    bool in_libexec;
    bool beside;
    fs::path expected;  // under the prefix when relative
  };
  const fs::path build_tree = zorvik::testing::bin_path("launchctl");
  ASSERT_TRUE(fs::exists(build_tree));
  const Case cases[] = {
      {"installed prefix", true, false, "libexec/zorvik/launchctl"},
      {"installed prefix wins over a tool beside the program", true, true, "libexec/zorvik/launchctl"},
      {"build tree: beside the program", false, true, "bin/launchctl"},
      {"neither: the build tree's folder", false, false, build_tree},
  };
  TempDir prefix;
  const fs::path program = prefix / "bin/probe";
  fs::create_directories(program.parent_path());
  fs::create_directories(prefix / "libexec/zorvik");
  fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(prefix / "libexec/zorvik/launchctl");
    fs::remove(prefix / "bin/launchctl");
    if (c.in_libexec) prefix.write("libexec/zorvik/launchctl", "");
    if (c.beside) prefix.write("bin/launchctl", "");
    auto res = zorvik::testing::run_process({.args = {program.string()}, .env = {{kProbe, "tool"}}});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, (prefix / c.expected).string() + "\n") << res.err;
  }
}
