// `zorvik-agent __node-introspect` end to end (the real executable, real
// plug-ins), and the parent's side that runs it under a time limit.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "node/describe_child.hpp"
#include "support/process_probe.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::node {
namespace {

namespace fs = std::filesystem;
using zorvik::testing::must;

fs::path built_plugin(const std::string& variant) {
  return fs::path(ZORVIK_TEST_NODE_DIR) / ("test_node_" + variant + ".so");
}

// What the echo plug-in describes itself as, nested objects in key order.
constexpr const char* kEchoCapabilities =
    R"({"abi_version":1,"domain":"test.echo","ops":[{"cadence_secs":null,"idempotent":true,"input_schema":null,)"
    R"("name":"echo"}]})";
constexpr const char* kEchoHealth = R"({"detail":"ok","status":"healthy"})";

std::string echo_line(const std::string& capabilities = kEchoCapabilities) {
  return R"({"abi_version":1,"domain":"test.echo","capabilities":)" + capabilities + R"(,"health":)" + kEchoHealth +
         "}\n";
}

class Introspect : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = dir_ / "lib/echo.so";
    fs::create_directories(plugin_.parent_path());
    fs::copy_file(built_plugin("echo"), plugin_);
    digest_ = zorvik::sha256_hex(must(zorvik::read_file(plugin_)));
  }

  // Runs the child with `args`; `health` and `capabilities`, when given, are
  // what the plug-in answers instead of its own.
  zorvik::testing::ProcessResult run(const std::vector<std::string>& args, const std::string& health = "",
                                     const std::string& capabilities = "") const {
    zorvik::testing::RunOptions o;
    o.args = {zorvik::testing::bin_path("zorvik-agent").string(), "__node-introspect"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"ZORVIK_ROOT", (dir_ / "root").string()},
             {"ZORVIK_LOG_FILE", std::nullopt},
             {"NO_COLOR", "1"},
             {"TEST_NODE_MARKERS", markers_.path().string()},
             {"TEST_NODE_HEALTH", std::nullopt},
             {"TEST_NODE_CAPABILITIES", std::nullopt}};
    if (!health.empty()) o.env["TEST_NODE_HEALTH"] = dir_.write("health.json", health).string();
    if (!capabilities.empty()) o.env["TEST_NODE_CAPABILITIES"] = dir_.write("caps.json", capabilities).string();
    return zorvik::testing::run_process(o);
  }

  bool loaded() const { return fs::exists(markers_ / "echo.loaded"); }

  zorvik::testing::TempDir dir_;
  zorvik::testing::TempDir markers_;
  fs::path plugin_;
  std::string digest_;
};

TEST_F(Introspect, ArgumentsDigestsAndWhatIsPrinted) {
  const std::string p = plugin_.string();
  const std::string other = zorvik::sha256_hex("other");
  const std::string abi2 = built_plugin("abi2").string();
  std::string upper = digest_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string health, capabilities;
    std::string out;    // the whole of standard output
    std::string error;  // what standard error begins with after "Error: ", empty for success
    bool loads;         // whether the library is loaded at all
  };
  const std::vector<Case> cases = {
      {"plain", {"--path", p}, "", "", echo_line(), "", true},
      {"no arguments", {}, "", "", "", "__node-introspect requires --path\n", false},
      {"unknown name", {"--path", p, "--bogus", "x"}, "", "", "", "unknown __node-introspect arg: --bogus\n", false},
      {"second path wins", {"--path", "/nonexistent.so", "--path", p}, "", "", echo_line(), "", true},
      {"path cleared by a bare --path", {"--path", p, "--path"}, "", "", "", "__node-introspect requires --path\n",
       false},
      {"bare --sha256 last: no check", {"--path", p, "--sha256"}, "", "", echo_line(), "", true},
      {"bare --sha256 clears an earlier digest", {"--sha256", other, "--path", p, "--sha256"}, "", "", echo_line(), "",
       true},
      {"a name in value position is a value", {"--path", "--sha256"}, "", "", "", "dlopen --sha256\n", false},
      {"digest in upper case", {"--path", p, "--sha256", upper}, "", "", echo_line(), "", true},
      {"digest with a line feed", {"--path", p, "--sha256", digest_ + "\n"}, "", "", echo_line(), "", true},
      {"digest of the wrong length",
       {"--path", p, "--sha256", digest_.substr(0, 62)},
       "",
       "",
       "",
       "sha256 mismatch: got " + digest_ + ", want " + digest_.substr(0, 62) + "\n",
       false},
      {"another file's digest", {"--path", p, "--sha256", other}, "", "", "",
       "sha256 mismatch: got " + digest_ + ", want " + other + "\n", false},
      {"digest of a missing file", {"--path", "/nonexistent.so", "--sha256", other}, "", "", "",
       "read /nonexistent.so for sha256 check\n", false},
      {"health that is not JSON", {"--path", p}, "not json", "", "", "parse node_health\n", true},
      {"capabilities that are an array", {"--path", p}, "", R"([3,{"b":1,"a":[true]}])",
       echo_line(R"([3,{"a":[true],"b":1}])"), "", true},
      {"another ABI", {"--path", abi2}, "", "", "", "node ABI 2 unsupported (zorvik loads 1..=1)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(markers_ / "echo.loaded");
    auto r = run(c.args, c.health, c.capabilities);
    EXPECT_EQ(r.out, c.out);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind("Error: " + c.error, 0), 0u) << r.err;
    }
    EXPECT_EQ(loaded(), c.loads);
  }
}

// The parent's side with the real child.
TEST_F(Introspect, ParentReadsTheChildsLine) {
  const fs::path agent = zorvik::testing::bin_path("zorvik-agent");
  zorvik::testing::ScopedEnv env;
  env.set("ZORVIK_ROOT", (dir_ / "root").string()).unset("TEST_NODE_HEALTH").unset("TEST_NODE_CAPABILITIES");

  auto got = must(introspect_in_child(agent, plugin_, digest_));
  EXPECT_EQ(got.abi_version, 1u);
  EXPECT_EQ(got.domain, "test.echo");
  EXPECT_EQ(got.capabilities, must(zorvik::parse_json_strict(kEchoCapabilities)));
  EXPECT_EQ(got.health, must(zorvik::parse_json_strict(kEchoHealth)));

  const std::string other = zorvik::sha256_hex("other");
  auto refused = introspect_in_child(agent, plugin_, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(),
            "introspection child exited exit status: 1: Error: sha256 mismatch: got " + digest_ + ", want " + other);

  // A library that never answers is given up at the limit with the runner's text.
  env.set("TEST_NODE_HEALTH", dir_.write("health.json", "hang").string());
  auto hung = introspect_in_child(agent, plugin_, std::nullopt, std::chrono::seconds(1));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message().rfind("node child timed out after ", 0), 0u) << hung.error().render();
  EXPECT_NE(hung.error().message().find("(limit 1.0s), killed"), std::string::npos) << hung.error().render();
}

// Children that misbehave, as scripts standing in for the agent.
TEST_F(Introspect, ParentErrors) {
  auto script = [&](const std::string& name, const std::string& body) {
    return zorvik::testing::write_sh_script(dir_ / "bin" / name, body);
  };
  struct Case {
    const char* name;
    fs::path executable;
    std::optional<std::string> sha256;
    std::string error;  // the whole error, or its beginning when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"arguments as given, with a digest", script("args", R"(echo "$@" >&2; exit 1)"), "abc",
       "introspection child exited exit status: 1: __node-introspect --path /lib/x.so --sha256 abc"},
      {"arguments as given, without a digest", script("args2", R"(echo "$@" >&2; exit 1)"), std::nullopt,
       "introspection child exited exit status: 1: __node-introspect --path /lib/x.so"},
      {"exit status and trimmed standard error", script("fail", "printf '\\n  boom \\n' >&2; exit 3"), std::nullopt,
       "introspection child exited exit status: 3: boom"},
      {"ended by a signal", script("segv", "kill -SEGV $$"), std::nullopt,
       "introspection child exited signal: 11 (SIGSEGV)", true},
      {"a member missing", script("short", R"(echo '{"abi_version":1,"domain":"x","capabilities":{}}')"),
       std::nullopt, "parse introspection JSON: missing field `health`", true},
      {"nothing printed", script("silent", "exit 0"), std::nullopt, "parse introspection JSON: ", true},
      {"not startable", dir_ / "bin/absent", std::nullopt, "spawn __node-introspect child: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = introspect_in_child(c.executable, "/lib/x.so", c.sha256);
    ASSERT_FALSE(r);
    if (c.prefix)
      EXPECT_EQ(r.error().render().rfind(c.error, 0), 0u) << r.error().render();
    else
      EXPECT_EQ(r.error().render(), c.error);
  }

  // A well-formed line is read back as the child printed it.
  Introspection line;
  line.domain = "d";
  line.capabilities = zorvik::Json::array({1, 2});
  line.health = zorvik::Json::object({{"status", "degraded"}});
  auto echoing = script("ok", "printf '%s' '" + introspection_line(line) + "'");
  auto read = must(introspect_in_child(echoing, "/lib/x.so", std::nullopt));
  EXPECT_EQ(read.domain, "d");
  EXPECT_EQ(read.capabilities, line.capabilities);
  EXPECT_EQ(read.health, line.health);
}

}  // namespace
}  // namespace zorvik_agent::node
