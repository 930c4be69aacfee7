#include "inventory/policy/run_cmd.hpp"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "platform/linux/host_tools.hpp"

namespace zorvik_agent::inventory::policy {

namespace platform = zorvik_core::platform;
using namespace std::chrono_literals;

namespace {

// The tools answer from local state in well under a second; the limits only
// keep a hung tool from holding the collection up for good.
constexpr std::chrono::milliseconds kDefaultLimit = 30s;
constexpr std::array<std::pair<std::string_view, std::chrono::milliseconds>, 3> kLimits{{
    {"system_profiler", 120s},  // walks every installed profile
    {"softwareupdate", 60s},
    {"kmutil", 60s},
}};

std::mutex g_mu;
std::map<std::string, std::chrono::milliseconds, std::less<>> g_limit_overrides;

std::optional<platform::CapturedRun> run_ok(std::string_view program, const std::vector<std::string>& args) {
  auto r = platform::run_tool_captured(policy_tool(program), args);
  if (!r || !r->succeeded()) return std::nullopt;
  return std::move(*r);
}

}  // namespace

bool before_deadline(Deadline deadline) {
  return std::chrono::steady_clock::now() < deadline;
}

std::chrono::milliseconds tool_limit(std::string_view program) {
  {
    std::lock_guard lock(g_mu);
    if (auto it = g_limit_overrides.find(program); it != g_limit_overrides.end()) return it->second;
  }
  for (const auto& [name, limit] : kLimits)
    if (name == program) return limit;
  return kDefaultLimit;
}

void set_tool_limit_for_test(std::string_view program, std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(g_mu);
  if (limit)
    g_limit_overrides.insert_or_assign(std::string(program), *limit);
  else
    g_limit_overrides.erase(std::string(program));
}

platform::ToolCommand policy_tool(std::string_view program) {
  platform::ToolCommand t = platform::host_tools::tool(program);
  t.limit = tool_limit(program);
  return t;
}

std::optional<std::string> run_cmd(std::string_view program, const std::vector<std::string>& args) {
  auto r = run_ok(program, args);
  if (!r) return std::nullopt;
  return platform::utf8_lossy(r->out);
}

std::optional<CmdStreams> run_cmd_streams(std::string_view program, const std::vector<std::string>& args) {
  auto r = run_ok(program, args);
  if (!r) return std::nullopt;
  return CmdStreams{platform::utf8_lossy(r->out), platform::utf8_lossy(r->err)};
}

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace zorvik_agent::inventory::policy
