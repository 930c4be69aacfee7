#include "screen_host/command.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "common/json.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

namespace {

using Kind = ScreenCommand::Kind;

constexpr std::array<std::pair<std::string_view, Kind>, 7> kBare = {{
    {"on", Kind::on},
    {"off", Kind::off},
    {"sources", Kind::sources},
    {"stop", Kind::stop},
    {"applications", Kind::applications},
    {"stop-observing", Kind::stopObserving},
    {"prepare", Kind::prepare},
}};

bool has_exactly(const Json& object, std::initializer_list<std::string_view> names) {
  if (object.size() != names.size()) return false;
  return std::ranges::all_of(names, [&](std::string_view n) { return object.contains(n); });
}

}  // namespace

Json ScreenCommand::toJson() const {
  switch (kind) {
    case Kind::share:
      return Json{{"command", "share"}, {"source", source}, {"control", control}};
    case Kind::observe:
      return Json{{"command", "observe"}, {"pids", pids}, {"control", control}};
    default:
      break;
  }
  for (const auto& [name, k] : kBare)
    if (k == kind) return Json{{"command", name}};
  return Json::object();
}

std::optional<ScreenCommand> ScreenCommand::parse(std::string_view line) {
  if (line.size() > kScreenCommandMaxBytes) return std::nullopt;
  auto json = parse_json_strict(line);
  if (!json || !json->is_object()) return std::nullopt;
  auto word = json_text_member(*json, "command");
  if (!word) return std::nullopt;

  ScreenCommand command;
  for (const auto& [name, kind] : kBare) {
    if (*word != name) continue;
    if (!has_exactly(*json, {"command"})) return std::nullopt;
    command.kind = kind;
    return command;
  }
  if (*word == "share") {
    if (!has_exactly(*json, {"command", "source", "control"})) return std::nullopt;
    auto source = json_text_member(*json, "source");
    auto control = rtcBool(json_member(*json, "control"));
    if (!source || source->empty() || source->size() > 64 || !control) return std::nullopt;
    command.kind = Kind::share;
    command.source = std::move(*source);
    command.control = *control;
    return command;
  }
  if (*word == "observe") {
    if (!has_exactly(*json, {"command", "pids", "control"})) return std::nullopt;
    const Json* pids = json_member(*json, "pids");
    auto control = rtcBool(json_member(*json, "control"));
    if (!pids->is_array() || pids->empty() || pids->size() > 16 || !control) return std::nullopt;
    std::set<std::int32_t> seen;
    for (const auto& element : *pids) {
      auto pid = rtcInt(&element);
      if (!pid || *pid < 1 || *pid > 2147483647) return std::nullopt;
      auto id = static_cast<std::int32_t>(*pid);
      if (!seen.insert(id).second) return std::nullopt;
      command.pids.push_back(id);
    }
    command.kind = Kind::observe;
    command.control = *control;
    return command;
  }
  return std::nullopt;
}

}  // namespace zorvik::screen
