#pragma once
// Runs zorvik-plugin-harness (plugin_harness.cpp) on a plug-in and reads its
// answer lines, for tests that call a plug-in's C exports in a process of
// their own.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "testing/env.hpp"

namespace node_glue::testing {

// One export call as the harness saw it.
struct Call {
  std::int64_t rc = 0;
  std::optional<std::uint64_t> len;  // none: the length variable was left alone
  std::string text;                  // the first `len` bytes of the buffer
  bool untouched = false;            // no byte of the buffer changed
  bool guard = false;                // the byte past the capacity is unchanged
};

struct HarnessRun {
  zorvik::testing::ProcessResult process;
  std::vector<Call> calls;
};

// The bytes as the harness takes an op or request word.
inline std::string hex(std::string_view bytes) {
  return zorvik::hex_lower(bytes);
}

// Runs the harness on `plugin` with the call words, as `user` (none: as this
// process's user), with the environment overrides `env`.
inline HarnessRun run_harness(const std::filesystem::path& plugin, const std::vector<std::string>& words,
                              const std::map<std::string, std::optional<std::string>>& env,
                              const std::optional<std::string>& user) {
  zorvik::testing::RunOptions o;
  o.args = {zorvik::testing::bin_path("zorvik-plugin-harness").string(), plugin.string()};
  o.args.insert(o.args.end(), words.begin(), words.end());
  o.env = env;
  o.run_as_user = user;
  HarnessRun run{zorvik::testing::run_process(o), {}};
  std::string_view out = run.process.out;
  while (!out.empty()) {
    auto end = out.find('\n');
    auto line = zorvik::parse_json_strict(out.substr(0, end));
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (!line) {
      ADD_FAILURE() << "harness line is not JSON: " << line.error().render();
      continue;
    }
    Call call;
    call.rc = (*line)["rc"].get<std::int64_t>();
    if (!(*line)["len"].is_null()) call.len = (*line)["len"].get<std::uint64_t>();
    auto text = zorvik::hex_decode((*line)["text"].get<std::string>());
    if (text) call.text = *text;
    call.untouched = (*line)["untouched"].get<bool>();
    call.guard = (*line)["guard"].get<bool>();
    run.calls.push_back(std::move(call));
  }
  return run;
}

// The one export call of a harness run with a single call word; an empty
// call and a test failure when the harness did not answer it.
inline Call run_single_call(const std::filesystem::path& plugin, const std::vector<std::string>& words,
                            const std::map<std::string, std::optional<std::string>>& env,
                            const std::optional<std::string>& user) {
  auto run = run_harness(plugin, words, env, user);
  EXPECT_EQ(run.process.status, 0) << run.process.err;
  if (run.calls.size() != 1) {
    ADD_FAILURE() << "no answer: " << run.process.out << run.process.err;
    return {};
  }
  return run.calls[0];
}

}  // namespace node_glue::testing
