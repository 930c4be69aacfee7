// liblumbra_share through its C exports: the real library loaded by the
// plug-in harness in a process of its own, as the unprivileged test user,
// over a real install root, with the stand-in worker started for real.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness/plugin_harness.hpp"
#include "share_fixture.hpp"

namespace lumbra_share {
namespace {

using node_glue::testing::hex;
using share_testing::Layout;
using share_testing::uuid;
using zorvik::Json;

class ShareEntry : public signing_testing::EntryTest<Layout> {
 protected:
  ShareEntry() : EntryTest(ZORVIK_LUMBRA_SHARE, share_testing::signed_request, share_testing::kSession) {}
};

// The exports, the domain, the health text and what every catalogue holds
// are checked for every plug-in by the conformance suite; here, this
// plug-in's ops.
TEST_F(ShareEntry, Catalogue) {
  auto first = call({"capabilities", "1048576"});
  ASSERT_EQ(first.rc, 0);
  auto caps = zorvik::parse_json_strict(first.text);
  ASSERT_TRUE(caps);
  const Json transfer_required = {"share_id", "path", "code", "relay", "relay_pass"};
  signing_testing::expect_ops(*caps,
                              {{"get_status", true, Json::array()},
                               {"send", false, transfer_required},
                               {"receive", false, {"share_id", "folder", "code", "relay", "relay_pass"}},
                               {"share_status", true, {"share_id"}},
                               {"cancel_share", false, {"share_id"}}},
                              "lumbra-share@1.0.0", [](const Json& in, bool signed_op) {
                                EXPECT_EQ(in["properties"].contains("_lumbra"), signed_op);
                                const Json& out = in["x-lumbra-output-schema"];
                                if (signed_op) {
                                  EXPECT_EQ(out["required"], Json({"share_id", "role", "state"}));
                                  EXPECT_EQ(out["properties"].size(), 9u);
                                } else {
                                  EXPECT_EQ(out["required"].size(), 5u);
                                }
                              });
  const Json& code = (*caps)["ops"][1]["input_schema"]["properties"]["code"];
  EXPECT_EQ(code["pattern"], "^[A-Za-z0-9_-]{43}$");
  EXPECT_EQ(code["description"],
            "The share's code phrase, made by Lumbra for this share; croc's PAKE turns it into the session key.");
}

TEST_F(ShareEntry, RootAndEnvironment) {
  struct Case {
    const char* name;
    std::string op;
    bool as_root;
    std::map<std::string, std::optional<std::string>> env;
    std::int64_t rc;
    std::string text;
  };
  const std::string unreadable = "Local policy or share record could not be opened safely.";
  const std::vector<Case> cases = {
      {"unknown op as root", "upload", true, {}, 1, "Unknown lumbra-share operation."},
      {"known op as root", "get_status", true, {}, 4, "Sharing as administrator is refused."},
      {"no root and no home",
       "get_status",
       false,
       {{"ZORVIK_ROOT", std::nullopt}, {"HOME", std::nullopt}},
       4,
       unreadable},
      {"as the test user",
       "get_status",
       false,
       {},
       0,
       R"({"binding_id":"bind-1","domain":"lumbra-share","files_enabled":true,"ready":true,"version":"1.0.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call({"invoke", "1048576", hex(c.op), hex("{}")}, c.as_root, c.env);
    EXPECT_EQ(got.rc, c.rc);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST_F(ShareEntry, ShareLifecycle) {
  const std::string id = uuid(1);
  const Json args = share_testing::transfer_args(id, layout_.work() / "report.txt");
  EXPECT_EQ(share_testing::picked_up(result("send", args, uuid(100)), layout_.root()),
            (Json{{"share_id", id}, {"role", "send"}, {"state", "preparing"}}));
  EXPECT_EQ(result("share_status", {{"share_id", id}}, uuid(101))["state"], "preparing");
  EXPECT_EQ(result("cancel_share", {{"share_id", id}}, uuid(102)),
            (Json{{"share_id", id}, {"role", "send"}, {"state", "cancelled"}}));
  const auto started = layout_.started(id);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["environment"], 0) << "the worker gets no environment of the caller";
}

}  // namespace
}  // namespace lumbra_share
