#include "session/app_location.hpp"

#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace zorvik::lumbra {

std::optional<std::string> ownAppBundle(const std::string& helperPath) {
  auto normal = lexicalPath(helperPath);
  if (!normal) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = *normal;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::size_t n = parts.size();
  if (n <= 3 || parts[n - 3] != "Contents" || parts[n - 2] != "Helpers" || parts[n - 1] != "zorvik-lumbra-helper")
    return std::nullopt;
  std::string bundle;
  for (std::size_t i = 0; i + 3 < n; ++i) {
    bundle += '/';
    bundle += parts[i];
  }
  return bundle;
}

std::optional<std::string> bundledResourcesFolder(const std::string& helperPath) {
  auto bundle = ownAppBundle(helperPath);
  if (!bundle) return std::nullopt;
  return *bundle + "/Contents/Resources";
}

std::string installedAppFolder(const std::filesystem::path& home, const std::string& helperPath) {
  if (ownAppBundle(helperPath) == "/Applications/Zorvik Lumbra.app") return "/Applications";
  return (home / "Applications").string();
}

std::string appExecutablePath(const std::filesystem::path& home, const std::string& helperPath) {
  return installedAppFolder(home, helperPath) + "/Zorvik Lumbra.app" + "/Contents/MacOS/ZorvikLumbraApp";
}

std::optional<std::string> chromeApp(const std::filesystem::path& home,
                                     const std::function<bool(const std::string&)>& exists) {
  const std::string shared = "/Applications/Google Chrome.app";
  if (exists(shared)) return shared;
  const std::string own = (home / "Applications/Google Chrome.app").string();
  if (exists(own)) return own;
  return std::nullopt;
}

}  // namespace zorvik::lumbra
