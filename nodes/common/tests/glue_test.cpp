// The C surface of the export glue, through a plug-in made with it (the glue
// probe) loaded in a process of its own by the plug-in harness, as the
// unprivileged test user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "harness/plugin_harness.hpp"
#include "testing/env.hpp"

namespace node_glue {
namespace {

namespace fs = std::filesystem;
using testing::hex;

const std::string kDomain = "glue-probe";
const std::string kCapabilities =
    R"({"abi_version":1,"domain":"glue-probe","ops":[)"
    R"({"name":"echo","idempotent":true,"cadence_secs":null,)"
    R"("input_schema":{"properties":{"x":{"type":"integer"}},"required":["x"],"type":"object"}},)"
    R"({"name":"refuse","idempotent":true,"cadence_secs":null,"input_schema":{"type":"object"}},)"
    R"({"name":"fail","idempotent":false,"cadence_secs":null,"input_schema":null},)"
    R"({"name":"throw","idempotent":false,"cadence_secs":null,"input_schema":{}}]})";
const std::string kHealth = "{\"status\":\"healthy\",\"detail\":\"Probe health \xE2\x80\x94 fixed.\"}";
const std::string kRequest = R"({"x":1})";

std::string size(const std::string& text, int delta = 0) {
  return std::to_string(text.size() + delta);
}

class Glue : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = zorvik::testing::unprivileged_user();
    if (!user_) GTEST_SKIP() << "needs root and an unprivileged user";
    const passwd* pw = ::getpwnam(user_->c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  // One harness run of `words` with a fresh record of the ops that ran.
  testing::HarnessRun run(const std::vector<std::string>& words, const std::string& mode = "") {
    fs::remove(runs());
    return testing::run_harness(ZORVIK_GLUE_PROBE, words,
                                {{"GLUE_PROBE_RUNS", runs().string()}, {"GLUE_PROBE_CAPABILITIES", mode}}, user_);
  }

  std::string ran() const {
    if (!fs::exists(runs())) return "";
    return zorvik::read_file(runs()).value_or("?");
  }

  fs::path runs() const { return dir_ / "runs"; }

  std::optional<std::string> user_;
  zorvik::testing::TempDir dir_;
};

TEST_F(Glue, CSurfaceAsOneTable) {
  struct Case {
    const char* name;
    std::vector<std::string> call;  // harness words of one call
    std::int64_t rc;
    std::optional<std::uint64_t> len;  // the stored length; none: left alone
    std::string text;                  // what the buffer received
    bool untouched;                    // no byte of the buffer changed
    std::string ran = "";              // the ops that ran
    std::string mode = "";             // GLUE_PROBE_CAPABILITIES
  };
  const std::uint64_t d = kDomain.size(), c = kCapabilities.size(), h = kHealth.size(), r = kRequest.size();
  const std::vector<Case> cases = {
      {"abi version", {"abi"}, 1, std::nullopt, "", true},
      {"domain, exact capacity", {"domain", size(kDomain)}, 0, d, kDomain, false},
      {"domain, one byte short", {"domain", size(kDomain, -1)}, -1, d, "", true},
      {"domain, no buffer", {"domain", "nobuf"}, -1, d, "", true},
      {"domain, no length pointer", {"domain", "nolen"}, -4, std::nullopt, "", true},
      {"capabilities, exact capacity", {"capabilities", size(kCapabilities)}, 0, c, kCapabilities, false},
      {"capabilities, one byte short", {"capabilities", size(kCapabilities, -1)}, -1, c, "", true},
      {"capabilities, no buffer", {"capabilities", "nobuf"}, -1, c, "", true},
      {"capabilities, no length pointer", {"capabilities", "nolen"}, -4, std::nullopt, "", true},
      {"capabilities fail", {"capabilities", "4096"}, -2, std::nullopt, "", true, "", "fail"},
      {"capabilities throw", {"capabilities", "4096"}, -2, std::nullopt, "", true, "", "throw"},
      {"capabilities not UTF-8", {"capabilities", "4096"}, -5, std::nullopt, "", true, "", "not_utf8"},
      {"health, exact capacity", {"health", size(kHealth)}, 0, h, kHealth, false},
      {"health, one byte short", {"health", size(kHealth, -1)}, -1, h, "", true},
      {"health, no buffer", {"health", "nobuf"}, -1, h, "", true},
      {"health, no length pointer", {"health", "nolen"}, -4, std::nullopt, "", true},
      {"invoke, exact capacity",
       {"invoke", size(kRequest), hex("echo"), hex(kRequest)},
       0,
       r,
       kRequest,
       false,
       "echo\n"},
      {"invoke, one byte short: ran, message lost",
       {"invoke", size(kRequest, -1), hex("echo"), hex(kRequest)},
       -1,
       r,
       "",
       true,
       "echo\n"},
      {"invoke, no buffer: ran", {"invoke", "nobuf", hex("echo"), hex(kRequest)}, -1, r, "", true, "echo\n"},
      {"invoke, no length pointer: ran",
       {"invoke", "nolen", hex("echo"), hex(kRequest)},
       -4,
       std::nullopt,
       "",
       true,
       "echo\n"},
      {"invoke, the node's own code", {"invoke", "4096", hex("refuse"), hex("{}")}, 4, 7, "refused", false, "refuse\n"},
      {"invoke, unknown op is the node's",
       {"invoke", "4096", hex("nope"), hex("{}")},
       1,
       10,
       "unknown op",
       false,
       "nope\n"},
      {"invoke, empty request passed on", {"invoke", "4096", hex("echo"), ""}, 0, 0, "", true, "echo\n"},
      {"invoke, no outcome", {"invoke", "4096", hex("fail"), hex("{}")}, -2, std::nullopt, "", true, "fail\n"},
      {"invoke, throws", {"invoke", "4096", hex("throw"), hex("{}")}, -2, std::nullopt, "", true, "throw\n"},
      {"invoke, no op", {"invoke", "4096", "-", hex("{}")}, -4, std::nullopt, "", true},
      {"invoke, no request", {"invoke", "4096", hex("echo"), "-"}, -4, std::nullopt, "", true},
      {"invoke, op not UTF-8", {"invoke", "4096", hex("ech\xFF"), hex("{}")}, -3, std::nullopt, "", true},
      {"invoke, request not UTF-8",
       {"invoke", "4096", hex("echo"), hex("{\"x\":\"\xC0\x80\"}")},
       -3,
       std::nullopt,
       "",
       true},
      {"invoke, request a lone surrogate",
       {"invoke", "4096", hex("echo"), hex("\xED\xA0\x80")},
       -3,
       std::nullopt,
       "",
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = run(k.call, k.mode);
    ASSERT_EQ(got.process.status, 0) << got.process.err;
    ASSERT_EQ(got.calls.size(), 1u) << got.process.out;
    const auto& call = got.calls[0];
    EXPECT_EQ(call.rc, k.rc);
    EXPECT_EQ(call.len, k.len);
    EXPECT_EQ(call.text, k.text);
    EXPECT_EQ(call.untouched, k.untouched);
    EXPECT_TRUE(call.guard) << "a byte was written past the capacity";
    EXPECT_EQ(ran(), k.ran);
  }
}

TEST_F(Glue, ConstantExportsAnswerTheSameTextEveryCall) {
  // As the host reads them: ask with no room for the length, then again.
  auto got = run({"capabilities", "0", "capabilities", size(kCapabilities), "capabilities", "4096", "health", "0",
                  "health", "4096", "health", "4096"});
  ASSERT_EQ(got.calls.size(), 6u) << got.process.err;
  EXPECT_EQ(got.calls[0].rc, -1);
  EXPECT_EQ(got.calls[0].len, kCapabilities.size());
  EXPECT_EQ(got.calls[1].rc, 0);
  EXPECT_EQ(got.calls[2].rc, 0);
  EXPECT_EQ(got.calls[1].text, got.calls[2].text);
  EXPECT_EQ(got.calls[3].len, kHealth.size());
  EXPECT_EQ(got.calls[4].text, got.calls[5].text);
}

}  // namespace
}  // namespace node_glue
