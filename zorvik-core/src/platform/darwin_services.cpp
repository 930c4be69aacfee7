#include "platform/darwin_services.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"

namespace zorvik_core::platform {

namespace fs = std::filesystem;
using zorvik::fail;
using zorvik::Json;

namespace {

// Compact text; caller-supplied text that is not UTF-8 is replaced rather
// than thrown on.
std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Objects come out with their members in name order (std::map).
std::string answer(std::initializer_list<std::pair<const std::string, std::string>> members) {
  return compact(Json(std::map<std::string, std::string>(members)));
}

// Truncates toward zero into 64 bits, saturating beyond the range.
std::int64_t truncate_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string set_volume(std::string_view payload_text, bool& invalid) {
  auto parsed = zorvik::parse_json_loose(payload_text);
  // The library stops at a NUL byte as if the input ended there.
  if (parsed.is_discarded() || payload_text.find('\0') != std::string_view::npos) {
    invalid = true;
    return {};
  }
  if (!parsed.is_object() || !parsed.contains("level") || !parsed["level"].is_number()) {
    return answer({{"message", "level must be a number"}, {"status", "error"}});
  }
  std::int64_t level = truncate_saturating(parsed["level"].get<double>());
  if (level < 0 || level > 100) return answer({{"message", "level must be 0-100"}, {"status", "error"}});
  auto ran =
      run_tool_combined(host_tools::tool("osascript"), {"-e", "set volume output volume " + std::to_string(level)});
  if (!ran) return answer({{"status", "error"}});
  return answer({{"level", std::to_string(level)}, {"status", "volume-set"}});
}

}  // namespace

Result<std::string> DarwinDeviceController::execute(std::string_view action, std::string_view payload) {
  if (action == "status") return answer({{"status", "ok"}});
  if (action == "volume") {
    bool invalid = false;
    std::string out = set_volume(payload, invalid);
    if (invalid) return fail("invalid payload");
    return out;
  }
  if (action == "lock-screen") {
    auto ran = run_tool_combined(
        host_tools::tool("osascript"),
        {"-e", "tell application \"System Events\" to keystroke \"q\" using {command down, control down}"});
    if (!ran) return answer({{"message", "lock failed"}, {"status", "error"}});
    return answer({{"status", "screen-locked"}});
  }
  if (action == "sleep") {
    auto ran = run_tool_combined(host_tools::tool("pmset"), {"sleepnow"});
    if (!ran) return answer({{"message", ran.error().message()}, {"status", "error"}});
    return answer({{"status", "sleep-initiated"}});
  }
  if (action == "shutdown") {
    return answer({{"message", "use sudo shutdown -h now to shut down"}, {"status", "shutdown-scheduled"}});
  }
  if (action == "reboot") {
    return answer({{"message", "use sudo shutdown -r now to reboot"}, {"status", "reboot-scheduled"}});
  }
  return answer({{"action", std::string(action)}, {"status", "ack"}});
}

nlohmann::json DarwinDeviceInventory::snapshot() {
  Json out = Json::object();
  out["os"] = "darwin";
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) out["hostname"] = utf8_lossy(host);
  if (auto hw = run_tool_combined(host_tools::tool("system_profiler"), {"SPHardwareDataType"})) {
    static const std::pair<std::string_view, const char*> prefixes[] = {{"Serial Number:", "serial"},
                                                                        {"Model Name:", "model"},
                                                                        {"Chip:", "processor"},
                                                                        {"Processor Name:", "processor"},
                                                                        {"Memory:", "memory"}};
    std::string_view rest = *hw;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = zorvik::trim(line);
      for (const auto& [prefix, member] : prefixes) {
        if (line.starts_with(prefix)) {
          out[member] = std::string(zorvik::trim(line.substr(prefix.size())));
          break;
        }
      }
    }
  }
  if (auto ver = run_tool(host_tools::tool("sw_vers"), {"-productVersion"})) out["os_version"] = *ver;
  return out;
}

std::vector<std::string> DarwinSessionManager::sessions() {
  std::set<std::string> names;
  if (auto who = run_tool(host_tools::tool("who"), {})) {
    std::string_view rest = *who;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = zorvik::trim(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      size_t end = line.find_first_of(" \t");
      if (!line.empty()) names.insert(std::string(line.substr(0, end)));
    }
  }
  if (names.empty()) return {"console"};
  return {names.begin(), names.end()};
}

Result<std::string> DarwinProcessLauncher::run(std::string_view program, const std::vector<std::string>& args) {
  return run_command_combined(program, args);
}

std::vector<std::string> DarwinAppReporter::installed_apps() {
  std::vector<std::string> apps;
  std::error_code ec;
  fs::directory_iterator it(apps_dir_, ec);
  if (ec) return apps;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().native());
    if (!name.ends_with(".app")) continue;
    while (name.ends_with(".app")) name.resize(name.size() - 4);
    apps.push_back(std::move(name));
  }
  std::stable_sort(apps.begin(), apps.end());
  return apps;
}

Result<std::string> DarwinIpcBridge::send(std::string_view channel, std::string_view payload) {
  Json out = Json::object();
  out["channel"] = std::string(channel);
  out["delivered"] = true;
  out["payload_size"] = static_cast<std::uint64_t>(payload.size());
  return compact(out);
}

}  // namespace zorvik_core::platform
