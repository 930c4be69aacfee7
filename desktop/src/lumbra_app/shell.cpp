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

namespace {

// "scheme:rest" with a scheme of a letter followed by letters, digits, "+",
// "-" and ".", and no control characters or spaces anywhere.
bool is_address(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(url[0])) return false;
  for (char c : url.substr(1, colon - 1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

zorvik::Status open_url(const std::string& url) {
  // Only an address: anything else could reach `open` as an option or a file.
  if (!is_address(url)) return std::unexpected(Error("open " + url + ": not an address"));
  auto opened = zorvik_core::platform::run_tool(zorvik_core::platform::host_tools::tool("open"), {url});
  if (!opened) return std::unexpected(std::move(opened).error().context("open " + url));
  return {};
}

}  // namespace zorvik::desktop
