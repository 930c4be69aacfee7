#include "screen_input/screen_input.hpp"

#include <algorithm>
#include <limits>

#include "common/json_string.hpp"
#include "common/text.hpp"

namespace zorvik::screen {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

bool highSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// -amount, kept inside 32 bits (the negative of the smallest amount has no
// 32-bit form).
std::int32_t negated(std::int32_t amount) {
  return amount == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : -amount;
}

// Cuts the pending units into text events and empties them.
void flush(std::u16string& pending, std::vector<ScreenInput>& out) {
  std::size_t start = 0;
  while (start < pending.size()) {
    std::size_t length = std::min(kTextChunkUnits, pending.size() - start);
    if (pending.size() - start > kTextChunkUnits && highSurrogate(pending[start + kTextChunkUnits - 1])) --length;
    std::u16string chunk = pending.substr(start, length);
    out.push_back(ScreenInput::text(chunk, true));
    out.push_back(ScreenInput::text(std::move(chunk), false));
    start += length;
  }
  pending.clear();
}

void appendUnits(std::u16string& out, std::uint32_t cp) {
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

}  // namespace

std::u16string utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t p = 0; p < utf8.size();) {
    std::uint32_t cp = 0;
    if (const std::size_t n = utf8_seq(utf8, p, cp)) {
      appendUnits(out, cp);
      p += n;
    } else {
      out.push_back(u'\uFFFD');
      p += utf8_malformed_len(utf8, p);
    }
  }
  return out;
}

std::uint64_t inputFlags(const std::vector<std::string>& names) {
  std::uint64_t flags = 0;
  for (const auto& name : names) {
    if (name == kModifierShift)
      flags |= kInputFlagShift;
    else if (name == kModifierControl)
      flags |= kInputFlagControl;
    else if (name == kModifierOption)
      flags |= kInputFlagOption;
    else
      flags |= kInputFlagCommand;
  }
  return flags;
}

InputEvent ScreenInput::request() const {
  InputEvent e;
  std::visit(Overload{
                 [&](const Move& m) {
                   e.type = InputEventType::mouseMoved;
                   e.location = m.at;
                 },
                 [&](const Button& b) {
                   e.location = b.at;
                   e.clickState = b.click;
                   if (b.name == "right") {
                     e.type = b.down ? InputEventType::rightMouseDown : InputEventType::rightMouseUp;
                     e.button = kInputButtonRight;
                   } else if (b.name == "middle") {
                     e.type = b.down ? InputEventType::otherMouseDown : InputEventType::otherMouseUp;
                     e.button = kInputButtonCentre;
                   } else {
                     e.type = b.down ? InputEventType::leftMouseDown : InputEventType::leftMouseUp;
                   }
                 },
                 [&](const Scroll& s) {
                   e.type = InputEventType::scrollWheel;
                   e.location = s.at;
                   e.wheel1 = s.vertical;
                   e.wheel2 = s.horizontal;
                 },
                 [&](const Key& k) {
                   e.type = k.down ? InputEventType::keyDown : InputEventType::keyUp;
                   e.keyCode = k.code;
                   e.flags = inputFlags(k.flags);
                 },
                 [&](const Text& t) {
                   e.type = t.down ? InputEventType::keyDown : InputEventType::keyUp;
                   e.text = t.text;
                 },
             },
             value);
  return e;
}

std::vector<ScreenInput> ScreenInput::click(InputPoint at, const std::string& button, std::int64_t count) {
  std::vector<ScreenInput> out{move(at)};
  for (std::int64_t c = 1; c <= count; ++c) {
    out.push_back(ScreenInput::button(button, true, at, c));
    out.push_back(ScreenInput::button(button, false, at, c));
  }
  return out;
}

std::vector<ScreenInput> ScreenInput::scroll(InputPoint at, std::string_view direction, std::int32_t amount) {
  const std::int32_t vertical = direction == "up" ? amount : direction == "down" ? negated(amount) : 0;
  const std::int32_t horizontal = direction == "left" ? amount : direction == "right" ? negated(amount) : 0;
  return {move(at), scroll(at, vertical, horizontal)};
}

std::vector<ScreenInput> ScreenInput::typing(std::string_view text) {
  std::u16string units = utf16(text);
  // A carriage return with its line feed is one line end.
  std::u16string joined;
  joined.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') continue;
    joined.push_back(units[i]);
  }
  std::vector<ScreenInput> out;
  std::u16string pending;
  for (const char16_t unit : joined) {
    if (unit == u'\n' || unit == u'\r' || unit == u'\t') {
      flush(pending, out);
      const std::uint16_t code = unit == u'\t' ? kKeyTab : kKeyReturn;
      out.push_back(key(code, true));
      out.push_back(key(code, false));
    } else {
      pending.push_back(unit);
    }
  }
  flush(pending, out);
  return out;
}

std::optional<std::vector<InputEvent>> inputEvents(std::span<const ScreenInput> inputs, ScreenInputSink& system) {
  std::vector<InputEvent> out;
  out.reserve(inputs.size());
  for (const auto& input : inputs) {
    auto event = input.event(system);
    if (!event) return std::nullopt;
    out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace zorvik::screen
