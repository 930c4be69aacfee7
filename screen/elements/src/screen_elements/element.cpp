#include "screen_elements/element.hpp"

#include <fmt/format.h>

#include <cmath>
#include <variant>

#include "screen_state/values.hpp"

namespace zorvik::screen {

namespace {

bool near(const CaptureRect& a, const CaptureRect& b, double points) {
  return std::abs(a.x - b.x) <= points && std::abs(a.y - b.y) <= points && std::abs(a.width - b.width) <= points &&
         std::abs(a.height - b.height) <= points;
}

ScreenElementRef wrap(const AccessibilityHandle& handle) {
  return handle ? std::make_shared<LiveElement>(handle) : nullptr;
}

}  // namespace

std::string screenNumberText(double number) {
  if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 1e15)
    return fmt::format("{}", static_cast<long long>(number));
  return fmt::format("{}", number);
}

ScreenElementReading LiveElement::read() {
  AccessibilityAttributes a = element->attributes();
  ScreenElementReading r;
  r.answered = a.answered;
  const bool secure = a.subrole == ax::secureTextField;
  r.role = std::move(a.role);
  r.subrole = std::move(a.subrole);
  r.identifier = std::move(a.identifier);
  if (a.title && !a.title->empty())
    r.label = std::move(*a.title);
  else if (a.description && !a.description->empty())
    r.label = std::move(*a.description);
  else if (a.placeholder)
    r.label = std::move(*a.placeholder);
  // A secure field's value is never passed on, whatever the backend read.
  if (!secure && a.value) {
    if (const auto* text = std::get_if<std::string>(&*a.value))
      r.value = *text;
    else
      r.value = screenNumberText(std::get<double>(*a.value));
  }
  r.enabled = a.enabled.value_or(true);
  r.focused = a.focused.value_or(false);
  r.selected = a.selected.value_or(false);
  r.actions = std::move(a.actions);
  r.valueSettable = !secure && a.valueSettable;
  r.frame = a.frame;
  return r;
}

std::optional<std::vector<ScreenElementRef>> LiveElement::childList() {
  const auto children = element->children(kAccessibilityChildLimit);
  if (!children) return std::nullopt;
  std::vector<ScreenElementRef> out;
  for (const AccessibilityHandle& child : *children) {
    if (out.size() == kAccessibilityChildLimit) break;
    if (child) out.push_back(wrap(child));
  }
  return out;
}

std::optional<ScreenWindow> LiveElement::window(ScreenAccessibility& accessibility, const ScreenWindowSources& sources,
                                                std::optional<std::int32_t> pid, std::optional<std::int64_t> windowID) {
  if (!pid && sources.frontmost) pid = sources.frontmost();
  if (!pid || *pid <= 0) return std::nullopt;
  const AccessibilityHandle app = accessibility.application(*pid);
  if (!app) return std::nullopt;

  // The window list gives the application's name and, with a window number,
  // its owner and bounds.
  std::optional<ShareableContent> content;
  if (sources.capture) {
    auto listed = sources.capture->content(true);
    if (listed) content = std::move(*listed);
  }
  AccessibilityHandle chosen;
  if (!windowID) {
    chosen = app->focusedWindow();
    if (!chosen) chosen = app->mainWindow();
  } else {
    if (*windowID < 0 || *windowID > 4294967295LL || !content) return std::nullopt;
    const CaptureWindow* listed = nullptr;
    for (const CaptureWindow& w : content->windows)
      if (w.id == static_cast<std::uint32_t>(*windowID)) {
        listed = &w;
        break;
      }
    if (listed == nullptr || !listed->owner || listed->owner->pid != *pid) return std::nullopt;
    std::vector<AccessibilityHandle> candidates;
    for (const AccessibilityHandle& w : app->windows()) {
      if (!w) continue;
      const auto frame = w->attributes().frame;
      if (frame && near(*frame, listed->frame, 1)) candidates.push_back(w);
    }
    if (candidates.size() != 1) return std::nullopt;
    chosen = candidates.front();
  }
  if (!chosen) return std::nullopt;
  const auto frame = chosen->attributes().frame;
  if (!frame) return std::nullopt;

  std::string name;
  if (content)
    for (const CaptureWindow& w : content->windows)
      if (w.owner && w.owner->pid == *pid && !w.owner->name.empty()) {
        name = w.owner->name;
        break;
      }
  name = rtcPrefixUTF16(name, kScreenAppNameUnits, SplitPair::replaced);
  if (name.empty()) name = "App";
  return ScreenWindow{wrap(chosen), std::move(name), *pid, *frame, wrap(app->menuBar())};
}

}  // namespace zorvik::screen
