#include "lumbra_app/shell.hpp"

#include "common/fs.hpp"

namespace zorvik::desktop {

CommandRouter view_router(const Lumbra& app) {
  return [&app](std::string_view name, const JsonNode&) -> std::expected<std::string, std::string> {
    if (name == "get_view") return app.view().json();
    return std::unexpected(std::string("UNKNOWN_COMMAND"));
  };
}

}  // namespace zorvik::desktop

namespace zorvik::desktop {

Result<std::unique_ptr<Shell>> make_desktop_shell(ShellConfig) {
  const auto display = env_nonempty("DISPLAY");
  const auto wayland = env_nonempty("WAYLAND_DISPLAY");
  if (!display && !wayland) return std::unexpected(Error("cannot open display: no DISPLAY or WAYLAND_DISPLAY"));
  return std::unexpected(Error("this build has no desktop shell"));
}

}  // namespace zorvik::desktop
