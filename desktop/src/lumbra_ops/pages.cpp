#include "lumbra_ops/pages.hpp"

#include <algorithm>
#include <cstdio>

#include "lumbra_app/shell.hpp"

namespace zorvik::desktop {

const std::array<std::string, 2>& lumbra_page_prefixes() {
  static const std::array<std::string, 2> prefixes{ZORVIK_LUMBRA_SITE "/", ZORVIK_LUMBRA_EARLIER_SITE "/"};
  return prefixes;
}

std::string lumbra_page(std::string_view path) { return ZORVIK_LUMBRA_SITE + std::string(path); }

std::expected<void, std::string> open_lumbra_page(const Lumbra& app, std::string_view address) {
  const bool known =
      std::ranges::any_of(lumbra_page_prefixes(), [&](const std::string& p) { return address.starts_with(p); });
  // A line break would let the address forge a line of its own on standard
  // error; no browser takes a space or a control character either.
  const bool plain = std::ranges::none_of(address, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
  if (!known || !plain) return std::unexpected(std::string("ADDRESS_REJECTED"));
  if (app.mock()) {
    const std::string line = "zorvik-lumbra-desktop: mock would open " + std::string(address) + "\n";
    std::fputs(line.c_str(), stderr);
    return {};
  }
  if (!open_url(std::string(address))) return std::unexpected(std::string("BROWSER_NOT_OPENED"));
  return {};
}

}  // namespace zorvik::desktop
