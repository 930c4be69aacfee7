// `zorvik-agent __invoke-node` end to end: the real executable as the child,
// real plug-ins and a real registry.db under a temporary agent root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/node_invoke_fixture.hpp"

namespace zorvik_agent::node::testing {
namespace {

constexpr const char* kNoContextWarning = "invoke reached the node with no context; source will report `unknown`";
constexpr const char* kReplacedWarning =
    "invoke params carried their own `_zorvik`; it is reserved and has been replaced with zorvik's";
constexpr const char* kNotObjectWarning =
    "node params are not a JSON object, so `_zorvik` cannot be merged; this op runs without its invoke context";

using InvokeChild = InvokeChildTest;

TEST_F(InvokeChild, EchoSeesTheHostContextInKeyOrder) {
  install("test.echo", "echo");
  const std::string dbs = R"("execlogs_db":")" + (root() / "data/execlogs.db").string() +
                          R"(","request_id":"req-1","sarnicmdm_db":")" + (root() / "data/sarnicmdm.db").string() +
                          R"(",)";
  struct Case {
    const char* name;
    std::string params, context;
    std::string request;  // what the plug-in receives
    const char* warning;  // the one warning expected, or null
  };
  const std::vector<Case> cases = {
      {"ota context", R"({"b":1,"_lumbra":{"grant":"g"},"a":{"z":0,"y":1}})",
       R"({"source":"ota","deployment_id":"dep","step_id":"st","attempt":2})",
       R"({"_lumbra":{"grant":"g"},"_zorvik":{"attempt":2,"deployment_id":"dep",)" + dbs +
           R"("source":"ota","step_id":"st"},"a":{"y":1,"z":0},"b":1})",
       nullptr},
      {"caller's _zorvik replaced", R"({"_zorvik":{"source":"ota","grant":true},"x":1})", R"({"source":"control"})",
       R"({"_zorvik":{)" + dbs + R"("source":"control"},"x":1})", kReplacedWarning},
      {"null params, no context", "null", "", R"({"_zorvik":{)" + dbs + R"("source":"unknown"}})", kNoContextWarning},
      {"no params, null context", "", "null", R"({"_zorvik":{)" + dbs + R"("source":"unknown"}})", kNoContextWarning},
      {"array params", R"([3,"x",null])", R"({"source":"sched"})", R"([3,"x",null])", kNotObjectWarning},
      {"text params", R"("plain")", R"({"source":"sched"})", R"("plain")", kNotObjectWarning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_child(command("test.echo", "echo", c.params, c.context));
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(run.code, 0) << run.process.out;
    EXPECT_EQ(run.message, c.request);
    for (const char* w : {kNoContextWarning, kReplacedWarning, kNotObjectWarning})
      EXPECT_EQ(run.process.err.find(w) != std::string::npos, c.warning == w) << w << "\n" << run.process.err;
  }
}

TEST_F(InvokeChild, OutcomesInTheOrderChecked) {
  install("test.echo", "echo");
  install("test.off", "echo", {.enabled = false});
  install("test.abi3", "echo", {.abi_version = 3});
  install("test.noinvoke", "no_invoke");
  install("test.abi2", "abi2");
  struct Case {
    std::string domain, op;
    std::int32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"sbom", "collect", -100, "NATIVE_DOMAIN_RESERVED: sbom is implemented by Zorvik, not an external node"},
      {"ai-access", "echo", -100, "NATIVE_DOMAIN_RESERVED: ai-access is implemented by Zorvik, not an external node"},
      {"test.none", "echo", -101, "no node registered for domain test.none"},
      {"test.off", "echo", -102, "node test.off is disabled"},
      {"test.abi3", "echo", -103, "node test.abi3 registered ABI 3 unsupported"},
      {"test.noinvoke", "echo", -100, "node_invoke symbol"},
      {"test.abi2", "echo", -100, "node ABI 2 unsupported (zorvik loads 1..=1)"},
      {"test.echo", "oversized", -100, "node return_message (2000000 bytes) exceeds 1048576 cap"},
      {"test.echo", "bad_utf8", 0,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"test.echo", "code7", 7, "x"},
      // What the plug-in prints cannot corrupt the outcome line.
      {"test.echo", "print", 0, "printed"},
      {"test.echo", "nope", -2, "unknown op nope"},
      {"test.echo", std::string("ec\0ho", 5), -100, "op contains interior NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.op);
    auto run = run_child(command(c.domain, c.op, "{}", R"({"source":"control"})"));
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(run.code, c.code) << run.process.out;
    EXPECT_EQ(run.message, c.message);
  }
}

TEST_F(InvokeChild, ReservedDomainNeverOpensTheRegistry) {
  auto run = run_child(command("rtc", "collect"));
  EXPECT_EQ(run.code, -100);
  EXPECT_EQ(run.message, "NATIVE_DOMAIN_RESERVED: rtc is implemented by Zorvik, not an external node");
  EXPECT_FALSE(fs::exists(registry_path()));
}

TEST_F(InvokeChild, InputThatIsNoCommandIsAnErrorWithoutOutput) {
  install("test.echo", "echo");
  const std::string good = command("test.echo", "echo", "{}", R"({"source":"control"})");
  struct Case {
    const char* name;
    std::string input;
    const char* cause;  // text in the error's causes
  };
  const std::vector<Case> cases = {
      {"empty input", "", ""},
      {"text after the command", good + "\nx", ""},
      {"a second command", good + good, ""},
      {"a repeated member",
       R"({"protocol_version":1,"request_id":"a","request_id":"b","domain":"test.echo","op":"echo"})",
       "duplicate field `request_id`"},
      {"no op", R"({"protocol_version":1,"request_id":"a","domain":"test.echo"})", "missing field `op`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_child(c.input);
    EXPECT_EQ(run.process.status, 1);
    EXPECT_EQ(run.process.out, "");
    EXPECT_NE(run.process.err.find("Error: parse InvokeCommand\n"), std::string::npos) << run.process.err;
    EXPECT_NE(run.process.err.find(c.cause), std::string::npos) << run.process.err;
  }
  EXPECT_FALSE(loaded("echo"));

  // White space after the command is fine.
  for (const char* tail : {"\n", " \r\n\t\n"}) {
    auto run = run_child(good + tail);
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    EXPECT_EQ(run.code, 0) << run.process.out;
  }
}

TEST_F(InvokeChild, CrashingPluginLeavesNoOutcome) {
  install("test.echo", "echo");
  auto run = run_child(command("test.echo", "crash", "{}", R"({"source":"control"})"));
  EXPECT_NE(run.process.status, 0);
  EXPECT_EQ(run.process.out, "");
  EXPECT_TRUE(loaded("echo"));
}

}  // namespace
}  // namespace zorvik_agent::node::testing
