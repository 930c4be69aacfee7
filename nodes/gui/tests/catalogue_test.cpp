// The GUI plug-in's catalogue and its status helpers, in process.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "lumbra_gui/gui.hpp"
#include "node_glue/glue.hpp"

namespace lumbra_gui {
namespace {

using zorvik::Json;

TEST(Catalogue, FifteenOperationsFromTheDocument) {
  struct Op {
    std::string contract;
    bool idempotent;
    std::vector<std::string> required;
  };
  const std::map<std::string, Op> expected = {
      {"activate_window", {"1.0.0", false, {"_lumbra", "generation", "pid", "window_id"}}},
      {"attach_files", {"1.3.0", false, {"_lumbra", "files"}}},
      {"capture_screen", {"1.2.0", true, {"_lumbra"}}},
      {"capture_window", {"1.0.0", true, {"_lumbra", "generation", "pid", "window_id"}}},
      {"click", {"1.2.0", false, {"_lumbra"}}},
      {"get_status", {"1.3.0", true, {}}},
      {"list_displays", {"1.2.0", true, {"_lumbra"}}},
      {"list_windows", {"1.0.0", true, {"_lumbra"}}},
      {"press_key", {"1.2.0", false, {"_lumbra", "key"}}},
      {"screen_snapshot", {"1.2.0", true, {"_lumbra"}}},
      {"scroll", {"1.2.0", false, {"_lumbra", "direction"}}},
      {"start_share", {"1.2.0", false, {"_lumbra", "source", "control"}}},
      {"stop_share", {"1.2.0", false, {"_lumbra"}}},
      {"type_text", {"1.2.0", false, {"_lumbra", "text"}}},
      {"wait_for", {"1.3.0", true, {"_lumbra"}}},
  };
  const LumbraGUI node;
  auto caps = node.capabilities();
  ASSERT_TRUE(caps) << caps.error().render();
  EXPECT_EQ(caps->abi_version, 1u);
  EXPECT_EQ(caps->domain, "lumbra-gui");
  ASSERT_EQ(caps->ops.size(), expected.size());
  auto want = expected.begin();
  for (const auto& op : caps->ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.name, want->first) << "ops in ascending name order";
    EXPECT_EQ(op.idempotent, want->second.idempotent);
    EXPECT_FALSE(op.cadence_secs);
    ASSERT_TRUE(op.input_schema);
    const Json& schema = *op.input_schema;
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["x-lumbra-execution-contract"], fmt::format("lumbra-gui@{}", want->second.contract));
    EXPECT_EQ(schema["x-lumbra-execution-key"], ZORVIK_TEST_EXECUTION_KEY);
    EXPECT_EQ(std::set<std::string>(schema["required"].begin(), schema["required"].end()),
              std::set<std::string>(want->second.required.begin(), want->second.required.end()));
    EXPECT_EQ(schema["properties"]["_zorvik"]["description"],
              "Reserved for Zorvik. Overwritten by the host. Never authorization.");
    EXPECT_EQ(schema["properties"].contains("_lumbra"), op.name != "get_status");
    EXPECT_TRUE(schema.contains("description"));
    EXPECT_EQ(schema["x-lumbra-output-schema"]["additionalProperties"], false);
    ++want;
  }
  EXPECT_EQ(std::string(ZORVIK_TEST_EXECUTION_KEY).size(), 43u);
  const Json& status = caps->ops[5].input_schema.value();
  EXPECT_EQ(status["properties"].size(), 1u) << "get_status takes only the host context";
  EXPECT_EQ(status["x-lumbra-output-schema"]["required"].size(), 16u);

  // What the host reads: the schemas' members in ascending order at every
  // level, the same text on every call.
  auto text = node_glue::encode(*caps);
  ASSERT_TRUE(text);
  EXPECT_EQ(node_glue::encode(node.capabilities().value()), text);
  auto reread = zorvik::parse_ordered_json_strict(*text);
  ASSERT_TRUE(reread);
  for (const auto& op : (*reread)["ops"]) {
    const auto& schema = op["input_schema"];
    EXPECT_EQ(schema.dump(), Json(schema).dump()) << op["name"];
  }
}

TEST(StatusHelpers, ParsedTakesOnlyObjects) {
  for (const char* bad : {"", "[]", "\"x\"", "{", "{\"a\":1,\"a\":2}", "null"}) {
    SCOPED_TRACE(bad);
    auto got = parsed(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "GUI status invalid.");
  }
  EXPECT_EQ(parsed(R"({"b":1,"a":{"d":2,"c":3}})").value().dump(), R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(StatusHelpers, NoScreenReplacesTheScreenPart) {
  Json status = Json::parse(R"({"version":"1.0.0","screen_enabled":true,"screen_in_use":true,"share_active":true,
      "share_source":"display-1","share_control":true,"share_expires_at":1700000000,"binding_id":"b",
      "gui_enabled":true})");
  no_screen(status);
  EXPECT_EQ(status.dump(), R"({"binding_id":"b","gui_enabled":true,"screen_enabled":false,"screen_in_use":false,)"
                           R"("share_active":false,"share_control":false,"share_expires_at":0,"share_source":"",)"
                           R"("version":"1.3.0"})");
}

}  // namespace
}  // namespace lumbra_gui
