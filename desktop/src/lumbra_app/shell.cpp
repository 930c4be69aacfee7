#include "lumbra_app/shell.hpp"

#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"

namespace zorvik::desktop {

const JsonNode* json_member(const JsonNode& object, std::string_view name) {
  for (const auto& m : object.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

CommandRouter view_router(const Lumbra& app) {
  return [&app](std::string_view name, const JsonNode&) -> std::expected<std::string, std::string> {
    if (name == "get_view") return app.view().json();
    return std::unexpected(std::string("UNKNOWN_COMMAND"));
  };
}

zorvik::Status open_url(const std::string& url) {
  auto opened = zorvik_core::platform::run_tool(zorvik_core::platform::host_tools::tool("open"), {url});
  if (!opened) return std::unexpected(std::move(opened).error().context("open " + url));
  return {};
}

}  // namespace zorvik::desktop
