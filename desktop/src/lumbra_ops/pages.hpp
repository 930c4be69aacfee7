#pragma once
// Pages of the product's web site, opened in the user's browser.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "lumbra_app/lumbra.hpp"

namespace zorvik::desktop {

// The two accepted beginnings of a page address: "https://", a web host of
// the build and "/".
const std::array<std::string, 2>& lumbra_page_prefixes();

// The page `path` ("/" and what follows) of the build's web site.
std::string lumbra_page(std::string_view path);

// Opens `address` when it begins with one of the two prefixes, compared byte
// for byte (the bare prefix counts), and holds no space or control
// character; "ADDRESS_REJECTED" otherwise, in mock mode too. Mock mode only
// writes "zorvik-lumbra-desktop: mock would open <address>" to standard
// error; otherwise the URL opener's failure is "BROWSER_NOT_OPENED".
std::expected<void, std::string> open_lumbra_page(const Lumbra& app, std::string_view address);

}  // namespace zorvik::desktop
