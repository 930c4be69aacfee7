#pragma once
// What the window's web view loads: the page's files, served from memory
// under the app's own scheme, and the content security policy every one of
// them carries.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::desktop {

// The app's own scheme and the page's address in it.
inline constexpr std::string_view kPageScheme = "lumbra";
inline constexpr std::string_view kPageOrigin = "lumbra://app";
inline constexpr std::string_view kPageUrl = "lumbra://app/index.html";

// Only the app's own origin: styles from it and inline, images from it and
// data addresses, fonts and connections from it; the commands travel through
// the view's message handler, which no policy governs.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

struct PageFile {
  std::string content_type;
  std::string body;
};

// Path (with its leading "/") to file.
using PageAssets = std::map<std::string, PageFile, std::less<>>;

// Until the front end is embedded: a small page of our own that shows the
// live view as formatted JSON and calls any command by name with JSON
// arguments.
PageAssets builtin_page();

// The file a request of the app's scheme names, or none: another host, a
// path outside the assets, a query or fragment aside.
const PageFile* find_page_file(const PageAssets& assets, std::string_view uri);

}  // namespace zorvik::desktop
