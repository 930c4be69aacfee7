#pragma once
// Running the macOS tools the policy collector asks: always from the tool
// folder by absolute path, one at a time, each with a time limit past which
// its process group is killed. A run that cannot start, ends on a signal,
// exits non-zero or is killed at its limit counts as failed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace zorvik_agent::inventory::policy {

using Deadline = std::chrono::steady_clock::time_point;

// The deadline has not passed while the present instant is strictly earlier.
bool before_deadline(Deadline deadline);

// The time limit of `program` (see the table in run_cmd.cpp).
std::chrono::milliseconds tool_limit(std::string_view program);
// Tests give `program` another limit; none restores the table's.
void set_tool_limit_for_test(std::string_view program, std::optional<std::chrono::milliseconds> limit);

// `program` in the tool folder, with its limit.
zorvik_core::platform::ToolCommand policy_tool(std::string_view program);

// Standard output of a successful run, malformed UTF-8 replaced by U+FFFD;
// standard error is discarded. None when the run failed.
std::optional<std::string> run_cmd(std::string_view program, const std::vector<std::string>& args);

// Both streams of a successful run, each decoded as run_cmd does.
struct CmdStreams {
  std::string out;
  std::string err;
};
std::optional<CmdStreams> run_cmd_streams(std::string_view program, const std::vector<std::string>& args);

// The lines of a tool's output: the texts between "\n", one trailing "\r"
// dropped from each, and no empty line after a final "\n".
std::vector<std::string_view> output_lines(std::string_view text);

}  // namespace zorvik_agent::inventory::policy
