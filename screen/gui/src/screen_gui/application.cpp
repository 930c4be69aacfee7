#include "screen_gui/application.hpp"

#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <string_view>

#include "common/digest.hpp"
#include "common/icu.hpp"
#include "common/text.hpp"
#include "screen_gui/names.hpp"

namespace zorvik::screen {

namespace {

// The scalar at `i`, a malformed byte read as U+FFFD; `i` moves past it.
std::uint32_t next_scalar(std::string_view s, std::size_t& i) {
  std::uint32_t cp = 0;
  const std::size_t len = utf8_seq(s, i, cp);
  i += len == 0 ? 1 : len;
  return len == 0 ? 0xfffd : cp;
}

// Simple case folding through ICU where it loads, ASCII otherwise.
std::uint32_t fold(std::uint32_t cp) {
  static const decltype(&u_foldCase) icu_fold = [] {
    decltype(&u_foldCase) f = nullptr;
    return icu_resolve(ZORVIK_ICU_SYMBOL(u_foldCase), f) ? f : nullptr;
  }();
  if (icu_fold != nullptr) return static_cast<std::uint32_t>(icu_fold(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
  return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
}

bool name_before(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t x = fold(next_scalar(a, i));
    const std::uint32_t y = fold(next_scalar(b, j));
    if (x != y) return x < y;
  }
  return i >= a.size() && j < b.size();
}

}  // namespace

std::string GUIApplication::key() const {
  const std::string text = std::to_string(pid) + "|" + std::to_string(std::bit_cast<std::uint64_t>(launch));
  return "k" + sha256_hex(text).substr(0, 35);
}

std::optional<GUIApplication> GUIApplication::current(const WorkspaceApplication& app, std::int32_t ownPID) {
  if (app.pid <= 0 || app.pid == ownPID || !app.regular || !app.launch || app.terminated) return std::nullopt;
  return GUIApplication{app.pid, guiSystemText(app.name ? *app.name : kUnnamed, kNameUnits), *app.launch};
}

std::optional<GUIApplication> GUIApplication::current(ScreenWorkspace& workspace, std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto app = workspace.application(pid);
  if (!app) return std::nullopt;
  return current(*app, workspace.ownPID());
}

std::vector<GUIApplication> runningGUIApplications(ScreenWorkspace& workspace) {
  const std::int32_t self = workspace.ownPID();
  std::vector<GUIApplication> out;
  for (const WorkspaceApplication& app : workspace.applications())
    if (auto record = GUIApplication::current(app, self)) out.push_back(std::move(*record));
  return out;
}

std::vector<GUIApplication> offeredGUIApplications(std::vector<GUIApplication> running, std::size_t limit) {
  if (running.size() > limit) running.resize(limit);
  std::stable_sort(running.begin(), running.end(),
                   [](const GUIApplication& a, const GUIApplication& b) { return name_before(a.name, b.name); });
  return running;
}

bool guiRunsAsSuperuser() {
  return ::getuid() == 0;
}

}  // namespace zorvik::screen

std::size_t std::hash<zorvik::screen::GUIApplication>::operator()(
    const zorvik::screen::GUIApplication& app) const noexcept {
  std::size_t h = std::hash<std::int32_t>{}(app.pid);
  h ^= std::hash<std::string>{}(app.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<double>{}(app.launch) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
