#include "ota/self_update/rollback.hpp"

#include <fmt/format.h>

#include "common/json_record.hpp"
#include "platform/linux/host_tools.hpp"

namespace zorvik_agent::ota::self_update::install {

namespace host_tools = zorvik_core::platform::host_tools;
using zorvik::Result;
using zorvik::Status;

Status exec_checked(process::ProcessRunner& runner, const std::string& program, const std::vector<std::string>& args,
                    std::string_view context, std::chrono::milliseconds timeout) {
  auto out = runner.exec(program, args, {}, timeout);
  if (!out) return std::unexpected(std::move(out.error()).context(std::string(context)));
  if (out->timed_out) return zorvik::fail(std::string(context) + ": timed out");
  if (out->exit_code != 0) {
    std::string_view tail = out->stderr_text.empty() ? out->stdout_text : out->stderr_text;
    // A tool's last line break is not part of the message.
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
    return zorvik::fail(fmt::format("{}: {}", context, tail));
  }
  return {};
}

Result<std::string> rollback_ab(process::ProcessRunner& runner, std::string& current_version, SlotState& slot_state) {
  const std::string previous = slot_state.active_slot;
  const std::string target = previous == "a" ? "b" : "a";
  const SlotInfo& info = target == "a" ? slot_state.slot_a : slot_state.slot_b;
  if (info.version.empty()) return zorvik::fail("no previous version available");

  const auto tool = host_tools::tool("switch-boot-slot");
  ZV_TRY(exec_checked(runner, tool.path.string(), {"--slot", target}, "rollback boot switch from slot " + previous,
                      tool.limit));
  // Only a device that now boots the other slot has its records changed.
  std::string version = info.version;
  slot_state.active_slot = target;
  current_version = version;
  return version;
}

namespace {

struct PreviousImage {
  std::string version;
  std::string path;
};

// The members that are JSON strings; anything unreadable leaves them empty.
PreviousImage read_previous_image(LegacyUpdateStore& records) {
  PreviousImage out;
  auto stored = records.load(LegacyRecord::previous_image);
  if (!stored || !*stored) return out;
  auto node = zorvik::parse_json_node(**stored);
  if (!node || node->kind != zorvik::JsonNode::Kind::Object) return out;
  for (const auto& m : node->members) {
    if (m.value.kind != zorvik::JsonNode::Kind::String) continue;
    if (m.name == "version") out.version = m.value.text;
    if (m.name == "path") out.path = m.value.text;
  }
  return out;
}

}  // namespace

Result<std::string> rollback_single(process::ProcessRunner& runner, LegacyUpdateStore& records,
                                    std::string& current_version, SlotState& slot_state) {
  PreviousImage previous = read_previous_image(records);
  if (previous.version.empty()) return zorvik::fail("no previous version available");
  if (!previous.path.empty()) {
    const auto tool = host_tools::tool("install-firmware");
    ZV_TRY(exec_checked(runner, tool.path.string(), {previous.path}, "rollback install: " + previous.path, tool.limit));
  }
  current_version = previous.version;
  slot_state.slot_a.version = previous.version;
  slot_state.slot_a.path = previous.path;
  return previous.version;
}

}  // namespace zorvik_agent::ota::self_update::install
