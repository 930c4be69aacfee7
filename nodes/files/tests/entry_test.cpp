// liblumbra_files through its C exports: the real library loaded by the
// plug-in harness in a process of its own, as the unprivileged test user,
// over a real install root and read policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "harness/plugin_harness.hpp"
#include "node_test_support.hpp"

namespace lumbra_files {
namespace {

namespace fs = std::filesystem;
using node_glue::testing::hex;
using nodes_testing::TestUser;

const char* const kMissing = "read policy is missing at config/lumbra-read-policy.json under ZORVIK_ROOT";
const char* const kAsRoot = "lumbra-files refuses to run as root; start the agent as the user who owns the read policy";
const char* const kDenied =
    "SYSTEM_DENIED: this computer's privacy settings did not allow the read. Allow Full Disk Access for Zorvik "
    "Lumbra to read here.";

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    tree_.dir("root/config", 0700);
    tree_.dir("work/src");
    tree_.file("work/src/a.txt", "alpha\n");
    tree_.give(*user_);
  }

  fs::path root() const { return tree_ / "root"; }
  fs::path work() const { return tree_ / "work"; }

  // The policy file holding `text`, owner-only and the user's.
  void write_policy(const std::string& text) const {
    tree_.file("root/config/lumbra-read-policy.json", text, 0600);
    tree_.give(*user_, "root");
  }
  static std::string policy(const std::vector<fs::path>& roots, bool approved = true) {
    zorvik::Json list = zorvik::Json::array();
    for (const auto& r : roots) list.push_back(r.string());
    return zorvik::Json{{"schema", 1},
                        {"bindingId", "bind-1"},
                        {"readApproved", approved},
                        {"shellEnabled", false},
                        {"approvedRoots", list}}
        .dump();
  }

  // One export call of the harness under this install root; as root when
  // `as_root`, else as the test user.
  node_glue::testing::Call call(const std::vector<std::string>& words, bool as_root = false,
                                std::map<std::string, std::optional<std::string>> env = {}) const {
    env["ZORVIK_ROOT"] = root().string();
    env["ZORVIK_DATA_DIR"] = std::nullopt;
    return node_glue::testing::run_single_call(ZORVIK_LUMBRA_FILES, words, env,
                                               as_root ? std::nullopt : std::optional(user_->name));
  }

  nodes_testing::TestTree tree_;
  std::optional<TestUser> user_;
};

TEST_F(Entry, InvokeChecksParamsThenPolicyThenOp) {
  enum class Policy { Valid, Missing, Broken };
  struct Case {
    const char* name;
    Policy policy;
    std::optional<std::string> op, params;  // none: a null pointer
    std::int64_t rc;
    std::string message;
    bool as_root = false;
  };
  const std::string status = zorvik::Json{
      {"approved_roots", {work().string()}},
      {"binding_id", "bind-1"},
      {"domain", "lumbra-files"},
      {"policy_schema", 1},
      {"read_approved", true},
      {"read_only", true},
      {"shell_enabled", false}}.dump();
  const std::vector<Case> cases = {
      {"no op", Policy::Missing, std::nullopt, "{}", -4, ""},
      {"no params", Policy::Missing, "get_status", std::nullopt, -4, ""},
      {"params not UTF-8", Policy::Missing, "get_status", "{\"a\":\"\xFF\"}", -3, ""},
      {"op not UTF-8", Policy::Missing, "get_st\xC3", "{}", -3, ""},
      {"array params before the policy", Policy::Missing, "get_status", "[]", 2, "params must be a JSON object"},
      {"array params as root", Policy::Valid, "get_status", "[]", 2, "params must be a JSON object", true},
      {"params not JSON", Policy::Broken, "get_status", "{", 2, "params are not valid JSON"},
      {"empty params", Policy::Valid, "get_status", "", 2, "params are not valid JSON"},
      {"unknown op under a missing policy", Policy::Missing, "nope", "{}", 3, kMissing},
      {"unknown op under a broken policy", Policy::Broken, "nope", "{}", 3, "read policy is not valid JSON"},
      {"as root", Policy::Valid, "get_status", "{}", 3, kAsRoot, true},
      {"op names are case-sensitive", Policy::Valid, "Search", "{}", 1,
       "unknown op 'Search' \xE2\x80\x94 this node serves get_status, list_directory, read_file, and search"},
      {"only the host member", Policy::Valid, "get_status", R"({"_zorvik":{"request_id":"r-1"}})", 0, status},
      {"list_directory", Policy::Valid, "list_directory", R"({"depth":0})", 2, "'depth' must be from 1 to 4"},
      {"read_file", Policy::Valid, "read_file", "{}", 2, "'path' is required"},
      {"search", Policy::Valid, "search", R"({"_zorvik":{}})", 2, "'query' is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root() / "config/lumbra-read-policy.json");
    if (c.policy == Policy::Valid) write_policy(policy({work()}));
    if (c.policy == Policy::Broken) write_policy("{\"schema\":");
    auto got = call({"invoke", "1048576", c.op ? hex(*c.op) : "-", c.params ? hex(*c.params) : "-"}, c.as_root);
    EXPECT_EQ(got.rc, c.rc);
    EXPECT_EQ(got.text, c.message);
    if (c.rc < 0) {
      EXPECT_TRUE(got.untouched);
    }
  }
}

TEST_F(Entry, InvokeHandsOverWholeAnswersOnly) {
  write_policy(policy({work()}));
  const std::string message = "'path' is required";
  auto exact = call({"invoke", std::to_string(message.size()), hex("read_file"), hex("{}")});
  EXPECT_EQ(exact.rc, 2);
  EXPECT_EQ(exact.text, message);
  EXPECT_TRUE(exact.guard);
  auto short_buffer = call({"invoke", std::to_string(message.size() - 1), hex("read_file"), hex("{}")});
  EXPECT_EQ(short_buffer.rc, -1);
  EXPECT_EQ(short_buffer.len, message.size());
  EXPECT_TRUE(short_buffer.untouched);
  auto no_length = call({"invoke", "nolen", hex("read_file"), hex("{}")});
  EXPECT_EQ(no_length.rc, -4);
  EXPECT_TRUE(no_length.untouched);
}

TEST_F(Entry, HealthFollowsThePolicy) {
  // An approved root that does not exist, long enough for the message to
  // pass 300 characters.
  const fs::path gone = work() / std::string(150, 'g') / std::string(150, 'h');
  const std::string gone_message = "read policy approved root does not exist: " + gone.string();
  ASSERT_GT(gone_message.size(), 300u);
  struct Case {
    const char* name;
    std::optional<std::string> policy;  // none: no policy file
    std::string status, detail;
    bool denied = false;  // opens below the approved root refused by the system
    bool as_root = false;
  };
  const std::vector<Case> cases = {
      {"loaded", policy({work()}), "healthy", "lumbra-files read policy loaded"},
      {"missing", std::nullopt, "unavailable", kMissing},
      {"pending", policy({}, false), "healthy", "no folder is approved yet"},
      {"denied root", policy({work()}), "degraded", kDenied, true},
      {"long detail cut", policy({gone}), "unavailable", gone_message.substr(0, 300) + "\xE2\x80\xA6"},
      {"as root", policy({work()}), "unavailable", kAsRoot, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root() / "config/lumbra-read-policy.json");
    if (c.policy) write_policy(*c.policy);
    std::map<std::string, std::optional<std::string>> env;
    if (c.denied) env = nodes_testing::eperm_env({work()});
    auto got = call({"health", "4096"}, c.as_root, env);
    ASSERT_EQ(got.rc, 0);
    auto health = zorvik::parse_json_strict(got.text);
    ASSERT_TRUE(health) << got.text;
    EXPECT_EQ((*health)["status"], c.status);
    EXPECT_EQ((*health)["detail"], c.detail);
    EXPECT_TRUE(got.text.starts_with("{\"status\":")) << "members in record order: " << got.text;
  }
}

// The exports, the domain and what every catalogue holds are checked for
// every plug-in by the conformance suite; here, that no policy is needed for
// the catalogue, and this plug-in's ops.
TEST_F(Entry, CatalogueOfFourIdempotentOps) {
  auto first = call({"capabilities", "1048576"});
  ASSERT_EQ(first.rc, 0);
  auto caps = zorvik::parse_json_strict(first.text);
  ASSERT_TRUE(caps) << first.text;
  const std::vector<std::string> names = {"get_status", "list_directory", "read_file", "search"};
  const std::vector<std::vector<std::string>> required = {{}, {}, {"path"}, {"query"}};
  ASSERT_EQ((*caps)["ops"].size(), names.size());
  const zorvik::Json host = {{"type", "object"},
                             {"description", "Reserved for Zorvik. Overwritten by the host. Never authorization."}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto& op = (*caps)["ops"][i];
    EXPECT_EQ(op["name"], names[i]);
    EXPECT_EQ(op["idempotent"], true);
    const auto& in = op["input_schema"];
    EXPECT_EQ(in["properties"]["_zorvik"], host);
    EXPECT_EQ(in["required"], zorvik::Json(required[i]));
    const auto& out = in["x-lumbra-output-schema"];
    EXPECT_EQ(out["additionalProperties"], false);
    ASSERT_TRUE(out["properties"].is_object());
    std::vector<std::string> all;
    for (const auto& [name, _] : out["properties"].items()) all.push_back(name);
    std::vector<std::string> listed = out["required"].get<std::vector<std::string>>();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, all) << "every output member is required";
  }
}

}  // namespace
}  // namespace lumbra_files
