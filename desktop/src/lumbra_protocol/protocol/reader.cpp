#include <array>
#include <string>

#include "lumbra_protocol/protocol/helper_event.hpp"

namespace zorvik::desktop::protocol {

std::string_view word(Stage stage) {
  static constexpr std::array<std::string_view, 4> kWords{"waiting-approval", "provisioning", "installing",
                                                          "starting"};
  return kWords[static_cast<std::size_t>(stage)];
}

const std::array<std::string, 2>& activation_addresses() {
  static const std::array<std::string, 2> pages{ZORVIK_LUMBRA_ACTIVATION_PAGE, ZORVIK_LUMBRA_EARLIER_ACTIVATION_PAGE};
  return pages;
}

HelperEvent parse_line(std::string_view) noexcept {
  return Unreadable{};
}

}  // namespace zorvik::desktop::protocol
