// Where lines go: the capture that fails like a reader going away, and
// standard output written directly, its EPIPE thrown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

#include "protocol/line_output.hpp"

namespace zorvik::lumbra {
namespace {

int epipeOf(LineOutput& out, const std::string& line) {
  try {
    out.writeLine(line);
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

TEST(CaptureOutput, FailsAfterTheGivenNumberOfLines) {
  CaptureOutput none;
  none.failAfter = 0;
  EXPECT_EQ(epipeOf(none, "a"), EPIPE);
  EXPECT_TRUE(none.lines.empty());

  CaptureOutput two;
  two.failAfter = 2;
  EXPECT_EQ(epipeOf(two, "a"), 0);
  EXPECT_EQ(epipeOf(two, "b"), 0);
  EXPECT_EQ(epipeOf(two, "c"), EPIPE);
  EXPECT_EQ(two.lines, (std::vector<std::string>{"a", "b"}));
}

// Standard output pointed at a pipe for the length of the test.
class StandardOutputPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(fds_[1], STDOUT_FILENO), STDOUT_FILENO);
    ::close(fds_[1]);
  }
  void TearDown() override {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST_F(StandardOutputPipe, WritesTheLineAndOneLineFeed) {
  StandardLineOutput out;
  out.writeLine(R"({"event":"x"})");
  char buf[64] = {};
  ssize_t n = ::read(fds_[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "{\"event\":\"x\"}\n");
}

TEST_F(StandardOutputPipe, AReaderThatWentAwayGivesEpipe) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  ::close(fds_[0]);
  fds_[0] = -1;
  StandardLineOutput out;
  int err = epipeOf(out, "line");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(err, EPIPE);
}

}  // namespace
}  // namespace zorvik::lumbra
