#pragma once
// One get_status call of a built plug-in over an install root, loaded by the
// plug-in harness in a process of its own as the test user.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/text.hpp"
#include "protocol/json_text.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra::testing {

struct PluginAnswer {
  std::int64_t rc = -1;
  std::string text;
};

inline PluginAnswer pluginStatus(const char* plugin, const std::filesystem::path& root,
                                 const std::filesystem::path& home, const std::filesystem::path& cwd) {
  zorvik::testing::RunOptions o;
  o.args = {zorvik::testing::bin_path("zorvik-plugin-harness").string(),
            plugin,
            "invoke",
            "1048576",
            zorvik::hex_lower("get_status"),
            zorvik::hex_lower("{}")};
  o.env = {{"ZORVIK_ROOT", root.string()}, {"ZORVIK_DATA_DIR", std::nullopt}, {"HOME", home.string()}};
  o.run_as_user = "zorvik-test";
  o.cwd = cwd;
  const auto run = zorvik::testing::run_process(o);
  EXPECT_EQ(run.status, 0) << run.err;
  PluginAnswer answer;
  try {
    const nlohmann::json line = readJson(run.out);
    answer.rc = line["rc"].get<std::int64_t>();
    answer.text = zorvik::hex_decode(line["text"].get<std::string>()).value_or("");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << ": " << run.out << run.err;
  }
  return answer;
}

}  // namespace zorvik::lumbra::testing
