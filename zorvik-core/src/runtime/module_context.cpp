#include "runtime/module_context.hpp"

#include <utility>

namespace zorvik_core {

std::string_view topic_namespace(std::string_view first_part) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"heartbeat", "healthcheck"},
      {"ros", "healthcheck"},
      {"file-watcher", "device-logs"},
      {"network-stats", "device-logs"},
      {"app-reporting", "device-apps"},
      {"user-session", "user"},
      {"ipc", "devices"},
      {"ssh", "devices"},
      {"sim", "devices"},
      {"object", "devices"},
      {"mission", "devices"},
      {"service", "devices"},
      {"reflection", "devices"},
      {"device-control", "devices"},
      {"device-metadata", "devices"},
  };
  for (const auto& [part, ns] : kTable)
    if (part == first_part) return ns;
  return first_part;
}

std::string module_topic(std::string_view root_topic, const std::vector<std::string_view>& parts) {
  std::string out(root_topic);
  if (parts.empty()) return out;
  out += '/';
  out += topic_namespace(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out += '/';
    out += parts[i];
  }
  return out;
}

std::string ModuleContext::topic(std::initializer_list<std::string_view> parts) const {
  return module_topic(config_.root_topic, std::vector<std::string_view>(parts));
}

std::string ModuleContext::topic(const std::vector<std::string_view>& parts) const {
  return module_topic(config_.root_topic, parts);
}

}  // namespace zorvik_core
