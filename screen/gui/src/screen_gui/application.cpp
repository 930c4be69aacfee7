#include "screen_gui/application.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>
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

// ICU's case folding and canonical decomposition, where ICU loads.
struct IcuFold {
  decltype(&u_foldCase) fold = nullptr;
  decltype(&unorm2_getNFDInstance) nfd = nullptr;
  decltype(&unorm2_getDecomposition) decompose = nullptr;
  const UNormalizer2* normalizer = nullptr;
};

const IcuFold* icu_fold() {
  static const std::optional<IcuFold> icu = []() -> std::optional<IcuFold> {
    IcuFold t;
    if (!icu_resolve(ZORVIK_ICU_SYMBOL(u_foldCase), t.fold) ||
        !icu_resolve(ZORVIK_ICU_SYMBOL(unorm2_getNFDInstance), t.nfd) ||
        !icu_resolve(ZORVIK_ICU_SYMBOL(unorm2_getDecomposition), t.decompose))
      return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    t.normalizer = t.nfd(&status);
    if (U_FAILURE(status) || t.normalizer == nullptr) return std::nullopt;
    return t;
  }();
  return icu ? &*icu : nullptr;
}

// A scalar without case; with `base`, also without its accents (the first
// code point of its canonical decomposition). ASCII only without ICU.
std::uint32_t fold(std::uint32_t cp, bool base) {
  const IcuFold* icu = icu_fold();
  if (icu == nullptr) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  auto folded = static_cast<UChar32>(icu->fold(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
  if (!base) return static_cast<std::uint32_t>(folded);
  UChar parts[32];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = icu->decompose(icu->normalizer, folded, parts, 32, &status);
  if (U_FAILURE(status) || n <= 0) return static_cast<std::uint32_t>(folded);
  if (U16_IS_LEAD(parts[0]) && n > 1 && U16_IS_TRAIL(parts[1]))
    return static_cast<std::uint32_t>(U16_GET_SUPPLEMENTARY(parts[0], parts[1]));
  return parts[0];
}

// -1, 0 or 1 comparing `a` and `b` scalar by scalar after fold().
int compare(std::string_view a, std::string_view b, bool base) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t x = fold(next_scalar(a, i), base);
    const std::uint32_t y = fold(next_scalar(b, j), base);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  return j < b.size() ? -1 : 0;
}

// Letters first by their base without accents or case, then accents
// decide; names that differ only in case are equal.
bool name_before(std::string_view a, std::string_view b) {
  const int primary = compare(a, b, true);
  return primary != 0 ? primary < 0 : compare(a, b, false) < 0;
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
