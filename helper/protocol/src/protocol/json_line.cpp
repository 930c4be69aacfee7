#include "protocol/json_line.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "protocol/line_output.hpp"
#include "support/failure.hpp"

namespace zorvik::lumbra {

namespace {

// JSON can hold every value nlohmann::json can, except these.
void requireSerialisable(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      for (const auto& [name, member] : value.items()) requireSerialisable(member);
      return;
    case nlohmann::json::value_t::array:
      for (const auto& item : value) requireSerialisable(item);
      return;
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) throw std::invalid_argument("a number that is not finite");
      return;
    case nlohmann::json::value_t::binary:
      throw std::invalid_argument("binary data");
    case nlohmann::json::value_t::discarded:
      throw std::invalid_argument("a discarded value");
    default:
      return;
  }
}

// Words the desktop app's reader refuses anywhere in a line, with the escape
// of each one's first character.
struct ReaderWord {
  std::string_view word;
  std::string_view escapedFirst;
};
constexpr std::array<ReaderWord, 6> kReaderWords{{{"-----", "\\u002d"},
                                                  {"BEGIN ", "\\u0042"},
                                                  {"PRIVATE", "\\u0050"},
                                                  {"Bearer", "\\u0042"},
                                                  {"privateKey", "\\u0070"},
                                                  {"statusToken", "\\u0073"}}};

// These words sit only inside JSON strings (nothing else in compact JSON is
// made of letters and dashes), and no escape written here starts or ends a
// word, so one pass leaves none of them in the line.
std::string escapeReaderWords(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rest(text.data() + i, text.size() - i);
    if (text[i] == '/') {
      out += "\\/";
      continue;
    }
    bool escaped = false;
    for (const auto& w : kReaderWords) {
      if (rest.starts_with(w.word)) {
        out += w.escapedFirst;
        escaped = true;
        break;
      }
    }
    if (!escaped) out += text[i];
  }
  return out;
}

}  // namespace

std::string jsonLine(const Event& event) {
  requireSerialisable(event);
  std::string text;
  try {
    text = event.dump();
  } catch (const nlohmann::json::type_error& e) {
    // 316: a string that is not UTF-8.
    if (e.id == 316) throw LumbraFailure("INTERNAL", "Could not encode a protocol event.");
    throw;
  }
  if (text.find('\n') != std::string::npos) throw LumbraFailure("INTERNAL", "Could not encode a protocol event.");
  for (std::string_view marker : {"-----BEGIN", "access_token", "device_code"}) {
    if (text.find(marker) != std::string::npos)
      throw LumbraFailure("INTERNAL", "Refusing to write an unsafe protocol event.");
  }
  return escapeReaderWords(text);
}

std::optional<std::int64_t> jsonExactInt(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      auto u = value->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
  }
  return std::nullopt;
}

void writeLineBestEffort(LineOutput& output, const Event& event) noexcept {
  try {
    output.writeLine(jsonLine(event));
  } catch (...) {
  }
}

}  // namespace zorvik::lumbra
