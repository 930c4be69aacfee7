#include "screen_elements/outline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/characters.hpp"
#include "common/json_string.hpp"
#include "common/text.hpp"

namespace zorvik::screen::ScreenOutline {

namespace {

constexpr const char* kMark = " +";

bool isControl(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

// Unicode's space separators and the tab.
bool isWhite(std::uint32_t cp) {
  return cp == 0x20 || cp == 0x09 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

bool intersects(const CaptureRect& a, const CaptureRect& b) {
  return std::max(a.x, b.x) < std::min(a.x + a.width, b.x + b.width) &&
         std::max(a.y, b.y) < std::min(a.y + a.height, b.y + b.height);
}

long long pixels(double v) {
  if (!std::isfinite(v)) return 0;
  return std::llround(std::clamp(v, -9e18, 9e18));
}

class Walk {
 public:
  Walk(ScreenSnapshot& snapshot, std::chrono::steady_clock::time_point deadline, bool placed)
      : snapshot_(snapshot), deadline_(deadline), placed_(placed) {}

  void element(const ScreenElementRef& e, int depth, int indent) {
    if (++visits_ > kVisits || std::chrono::steady_clock::now() >= deadline_) return stop();
    const ScreenElementReading r = e->read();
    // An element that did not answer is not listed: nothing about it is known.
    if (!r.answered) return stop();
    const bool usable = r.frame && r.frame->width > 0 && r.frame->height > 0;
    // Only a frame with an area can lie outside; one without is passed through below.
    if (placed_ && usable && !intersects(*r.frame, snapshot_.window)) return;
    const bool secure = r.subrole == ax::secureTextField;
    const std::string label = clean(r.label, kLabelCharacters);
    const std::string value = secure ? std::string() : clean(r.value, kValueCharacters);
    // Children are read down to the depth limit, and at it only to tell
    // whether there are any.
    std::vector<ScreenElementRef> children;
    bool unanswered = false;  // children that did not come in time
    if (depth <= kDepth) {
      auto list = e->childList();
      unanswered = !list;
      if (list) children = std::move(*list);
    }

    const bool quietRole =
        quiet().contains(r.role) &&
        std::none_of(r.actions.begin(), r.actions.end(), [](const std::string& a) { return acting().contains(a); });
    if ((label.empty() && value.empty() && !secure && !r.focused && quietRole) || (placed_ && !usable)) {
      if (unanswered || (depth >= kDepth && !children.empty())) stop();
      if (depth >= kDepth) return;
      for (const ScreenElementRef& child : children)
        if (child) element(child, depth + 1, indent);
      return;
    }
    if (lines_.size() >= kLines || size_ > kBytes) return stop();

    const std::string shown = shortName(secure ? std::string_view(ax::secureTextField) : std::string_view(r.role));
    snapshot_.count += 1;
    const std::string reference = fmt::format("{}.{}", snapshot_.id, snapshot_.count);
    snapshot_.held[reference] = {e, r.role, shown, label, value, placed_ ? r.frame : std::nullopt};
    std::string line(static_cast<std::size_t>(indent) * 2, ' ');
    line += reference + " " + shown;
    if (!label.empty()) line += " \"" + label + "\"";
    if (!value.empty()) line += " =\"" + value + "\"";
    if (placed_ && r.frame) line += " " + placement(*r.frame);
    if (!r.enabled) line += " disabled";
    if (r.focused) {
      line += " focused";
      if (focus_.empty()) focus_ = reference;
    }
    if (r.selected) line += " selected";
    if (secure) line += " secure";
    size_ += line.size() + 1;
    lines_.push_back(std::move(line));

    const std::size_t index = lines_.size() - 1;
    if (depth < kDepth) {
      parents_.push_back(index);
      for (const ScreenElementRef& child : children)
        if (child) element(child, depth + 1, indent + 1);
      parents_.pop_back();
    }
    if (unanswered || (depth >= kDepth && !children.empty())) {
      if (!lines_[index].ends_with(kMark)) lines_[index] += kMark;
      truncated_ = true;
    }
  }

  ScreenOutlineText result() {
    ScreenOutlineText out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out.text += '\n';
      out.text += lines_[i];
    }
    out.count = lines_.size();
    out.truncated = truncated_;
    out.focus = focus_;
    return out;
  }

 private:
  // Sets truncated and marks the current parent's line.
  void stop() {
    truncated_ = true;
    if (parents_.empty()) return;
    std::string& line = lines_[parents_.back()];
    if (!line.ends_with(kMark)) line += kMark;
  }

  std::string placement(const CaptureRect& f) const {
    const CaptureRect& b = snapshot_.display.bounds;
    const double w = static_cast<double>(snapshot_.width);
    const double h = static_cast<double>(snapshot_.height);
    const double bw = b.width != 0 ? b.width : 1;
    const double bh = b.height != 0 ? b.height : 1;
    return fmt::format("{},{} {}x{}", pixels((f.x - b.x) / bw * w), pixels((f.y - b.y) / bh * h),
                       pixels(f.width / bw * w), pixels(f.height / bh * h));
  }

  ScreenSnapshot& snapshot_;
  const std::chrono::steady_clock::time_point deadline_;
  const bool placed_;
  std::size_t visits_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::size_t> parents_;
  std::size_t size_ = 0;
  bool truncated_ = false;
  std::string focus_;
};

}  // namespace

const std::set<std::string, std::less<>>& quiet() {
  static const std::set<std::string, std::less<>> roles{"AXGroup",      "AXUnknown",    "AXSplitGroup", "AXScrollArea",
                                                        "AXLayoutArea", "AXLayoutItem", "AXSplitter",   "AXMatte",
                                                        "AXGrowArea",   "AXRuler"};
  return roles;
}

const std::set<std::string, std::less<>>& acting() {
  static const std::set<std::string, std::less<>> actions{"AXPress",     "AXPick",    "AXIncrement",
                                                          "AXDecrement", "AXConfirm", "AXShowMenu"};
  return actions;
}

ScreenOutlineText build(const ScreenElementRef& root, ScreenSnapshot& snapshot,
                        std::chrono::steady_clock::time_point deadline, bool placed) {
  Walk walk(snapshot, deadline, placed);
  if (root) walk.element(root, 0, 0);
  return walk.result();
}

std::string clean(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return {};
  const std::string valid = lossy_utf8(*text);
  std::vector<std::uint32_t> scalars;
  scalars.reserve(valid.size());
  for (std::size_t p = 0; p < valid.size();) {
    std::uint32_t cp = 0xfffd;
    const std::size_t n = utf8_seq(valid, p, cp);
    p += n == 0 ? 1 : n;
    if (isControl(cp) || cp == 0x2028)
      cp = ' ';
    else if (cp == '"')
      cp = '\'';
    scalars.push_back(cp);
  }
  std::size_t begin = 0, end = scalars.size();
  while (begin < end && isWhite(scalars[begin])) ++begin;
  while (end > begin && isWhite(scalars[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, scalars[i]);
  if (user_perceived_characters(out, limit) > limit) out = first_user_perceived_characters(out, limit) + "…";
  return out;
}

std::string shortName(std::string_view role) {
  if (role.starts_with("AX")) role.remove_prefix(2);
  if (role.empty()) return "element";
  std::string out(role);
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace zorvik::screen::ScreenOutline
