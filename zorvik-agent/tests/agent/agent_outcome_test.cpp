// How a command's outcome becomes the process status and what it leaves for
// the operator: the error block on standard error, the startup-error.log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "agent/cli.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent;
using zorvik::testing::TempRoot;

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(AgentOutcome, MapsToStatusAndFailureFiles) {
  struct Case {
    const char* what;
    AgentOutcome outcome;
    int status;
    std::string err;       // standard error, exactly; unchecked for start-up failures
    std::string log_line;  // the startup-error.log line after its time stamp; empty when none
  } cases[] = {
      {"ran and stopped", zorvik::Status(), 0, "", ""},
      {"command error", zorvik::Status(zorvik::fail(zorvik::Error("boom").caused_by("why"))), 1,
       "Error: boom\n\nCaused by:\n    why\n", ""},
      {"validation errors", ValidationEnded{1}, 1, "", ""},
      {"start-up failure", StartupFailed{zorvik::Error("read profile x.yaml").caused_by("gone")}, 78, "",
       "zorvik-agent failed to start: read profile x.yaml: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    ::testing::internal::CaptureStderr();
    const int status = finish(c.outcome);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    const auto log = root / "logs" / "startup-error.log";
    if (c.log_line.empty()) {
      EXPECT_EQ(err, c.err);
      EXPECT_FALSE(std::filesystem::exists(log));
      continue;
    }
    // One time-stamped line, and the same text on standard error rather than an error block.
    const std::string text = read(log);
    EXPECT_TRUE(text.starts_with("[") && text.ends_with("Z] " + c.log_line + "\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(err.find(c.log_line), std::string::npos) << err;
    EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
  }
}
