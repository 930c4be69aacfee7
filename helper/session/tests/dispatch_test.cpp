// One command per run: the command line rule, requests read and checked
// before anything else, and exactly one error line with status 1 on failure.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "session/commands.hpp"
#include "session/helper_session.hpp"
#include "substitute_environment.hpp"

namespace zorvik::lumbra {
namespace {

using testing::FileSource;
using testing::substituteEnvironment;
using testing::WatchedSource;

const std::string kUsageLine =
    R"({"code":"USAGE","event":"error","message":"The command was not recognized. Nothing was changed.","retryable":false})";
const std::string kTooLarge = "The request was larger than the allowed limit. Nothing was changed.";
const std::string kRejected = "The request was rejected. Nothing was changed.";
const std::string kInternal = "The helper failed.";

struct Outcome {
  int status;
  std::vector<std::string> lines;
  int reads = 0;
};

Outcome run(const std::vector<std::string>& args, std::shared_ptr<ByteSource> input) {
  auto out = std::make_shared<CaptureOutput>();
  auto env = substituteEnvironment(out, input);
  Outcome o{HelperSession::run(args, env), out->lines};
  if (auto w = std::dynamic_pointer_cast<WatchedSource>(input)) o.reads = w->reads;
  return o;
}

// The message of the single error line; fails the test when there is not exactly one.
std::string errorMessage(const Outcome& o) {
  EXPECT_EQ(o.status, 1);
  if (o.lines.size() != 1) {
    ADD_FAILURE() << "expected one line, got " << o.lines.size();
    return "";
  }
  auto event = nlohmann::json::parse(o.lines[0]);
  EXPECT_EQ(event["event"], "error");
  return event["message"].get<std::string>();
}

TEST(HelperSession, CommandLineMustBeOneKnownNameAndJson) {
  const std::vector<std::vector<std::string>> cases = {
      {"helper"},
      {"helper", "status"},
      {"helper", "status", "--json", "x"},
      {"helper", "STATUS", "--json"},
      {"helper", "--json", "status"},
      {"helper", "start", "--json", "x"},
      {"helper", "status", "--JSON"},
      {"helper", "unknown", "--json"},
      {},
  };
  for (const auto& args : cases) {
    auto input = std::make_shared<WatchedSource>();
    auto o = run(args, input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.lines, std::vector<std::string>{kUsageLine}) << ::testing::PrintToString(args);
    EXPECT_EQ(o.reads, 0);
  }
}

TEST(HelperSession, TheTableHoldsTheTwentySevenNames) {
  const std::set<std::string> names = {"status",
                                       "chrome-profiles",
                                       "harnesses",
                                       "claude-connector-preview",
                                       "claude-connector-status",
                                       "claude-connector-install",
                                       "onboard",
                                       "start",
                                       "stop",
                                       "check-updates",
                                       "apply-update",
                                       "set-preferences",
                                       "set-roots",
                                       "set-execution",
                                       "set-full-access",
                                       "set-screen",
                                       "set-agents",
                                       "cloud-sync",
                                       "set-app-inventory",
                                       "set-browser",
                                       "fix",
                                       "set-writes",
                                       "set-downloads",
                                       "automation-setup-prepare",
                                       "automation-setup-status",
                                       "periodic-update",
                                       "disconnect"};
  std::set<std::string> table;
  for (const auto& entry : commandTable()) table.emplace(entry.name);
  EXPECT_EQ(table, names);
  EXPECT_EQ(commandTable().size(), 27u);
  for (const auto& name : names) EXPECT_EQ(parseCommand({"h", name, "--json"}), name);
}

TEST(HelperSession, RequestsAreBoundedAndMustHaveExactlyTheirMembers) {
  struct Case {
    std::string command;
    std::string request;
    std::string message;
  };
  // A request that passes the checks reaches the command, whose code is not
  // part of this build: it ends as an internal failure.
  const std::string padded = "{\"enabled\":true}" + std::string(4096 - 16, ' ');
  const std::vector<Case> cases = {
      {"set-execution", std::string(4097, ' '), kTooLarge},
      {"set-execution", padded, kInternal},
      {"set-execution", padded + " ", kTooLarge},
      {"set-execution", "", kRejected},
      {"set-execution", "[]", kRejected},
      {"set-execution", "\"x\"", kRejected},
      {"set-execution", "{}", kRejected},
      {"set-execution", R"({"enabled":true,"extra":1})", kRejected},
      {"set-execution", R"({"enabled":true} {})", kRejected},
      {"set-execution", R"({"enabled":true,"enabled":false})", kRejected},
      {"set-execution", "  {\"enabled\":1}\n", kInternal},
      {"set-browser", R"({"enabled":true})", kInternal},
      {"set-browser", R"({"enabled":true,"profile":"Default"})", kInternal},
      {"set-browser", R"({"profile":"Default"})", kRejected},
      {"onboard", std::string(65537, ' '), kTooLarge},
      {"onboard", R"({"deviceName":"a","approvedRoots":[],"consent":{}})", kInternal},
      {"disconnect", "7", kRejected},
      {"fix", R"({"next":"browser"})", kInternal},
  };
  for (const auto& c : cases) {
    auto o = run({"helper", c.command, "--json"}, std::make_shared<FileSource>(c.request));
    EXPECT_EQ(errorMessage(o), c.message) << c.command << " " << c.request.substr(0, 60);
  }
}

TEST(HelperSession, CommandsWithoutARequestBeforeTheInstallNeverReadInput) {
  for (const auto& entry : commandTable()) {
    if (entry.request && entry.request->timing == RequestTiming::BeforeInstall) continue;
    auto input = std::make_shared<WatchedSource>();
    auto o = run({"helper", std::string(entry.name), "--json"}, input);
    EXPECT_EQ(o.reads, 0) << entry.name;
    EXPECT_EQ(errorMessage(o), kInternal) << entry.name;
  }
}

class ThrowingSource final : public ByteSource {
 public:
  std::string read(std::size_t) override { throw std::runtime_error("disk on fire: -----BEGIN"); }
};

TEST(HelperSession, OtherErrorsAreInternalAndAnUnwritableLineIsIgnored) {
  auto o = run({"helper", "set-execution", "--json"}, std::make_shared<ThrowingSource>());
  EXPECT_EQ(o.lines, std::vector<std::string>{
                         R"({"code":"INTERNAL","event":"error","message":"The helper failed.","retryable":false})"});

  auto out = std::make_shared<CaptureOutput>();
  out->failAfter = 0;
  auto env = substituteEnvironment(out, std::make_shared<WatchedSource>());
  EXPECT_EQ(HelperSession::run({"helper"}, env), 1);
  EXPECT_TRUE(out->lines.empty());
}

}  // namespace
}  // namespace zorvik::lumbra
