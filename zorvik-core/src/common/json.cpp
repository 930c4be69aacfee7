#include "common/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace zorvik {
namespace {

// Where the first array or object opens beyond kJsonMaxDepth, counting the
// brackets outside strings; none when the text stays within it.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// Line and column of the byte at `offset`.
std::string where_in(std::string_view text, std::size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("line {} column {}", line, col);
}

std::string nesting_error(std::string_view text, std::size_t at) {
  return fmt::format("nesting deeper than {} levels at {}", kJsonMaxDepth, where_in(text, at));
}

// Builds the document through the SAX interface so that duplicate keys can be
// seen (the DOM parser silently keeps the last one).
template <class J>
class StrictSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictSax(std::string_view text) : text_(text), too_deep_(too_deep_at(text)) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) {
    if (!room()) return false;
    stack_.push_back(Frame{J::object(), {}, {}, true});
    return true;
  }
  bool key(string_t& k) {
    auto& f = stack_.back();
    if (!f.keys.insert(k).second) return fail_with(fmt::format("duplicate key {}", quote_key(k)));
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return finish_container(); }
  bool start_array(std::size_t) {
    if (!room()) return false;
    stack_.push_back(Frame{J::array(), {}, {}, false});
    return true;
  }
  bool end_array() { return finish_container(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      // `position` counts the bytes read, the offending one included.
      const std::size_t at = position > 0 ? position - 1 : 0;
      // The library's message quotes the offending token; keep only its kind.
      std::string what = ex.what();
      std::string kind = "syntax error";
      if (at < text_.size() && text_[at] == '\0')
        kind = "NUL byte";  // the library reads it as the end of the input
      else if (complete_)
        kind = "trailing data";
      else if (what.find("unexpected end of input") != std::string::npos || at >= text_.size())
        kind = "unexpected end of input";
      else if (what.find("invalid literal") != std::string::npos)
        kind = "invalid literal";
      else if (what.find("invalid string") != std::string::npos)
        kind = "invalid string";
      else if (what.find("invalid number") != std::string::npos)
        kind = "invalid number";
      error_ = fmt::format("{} at {}", kind, where(at));
    }
    return false;
  }

  J take() { return std::move(result_); }
  const std::string& error() const { return error_; }

  std::string where(std::size_t offset) const { return where_in(text_, offset); }

 private:
  struct Frame {
    J value;
    std::set<string_t> keys;
    string_t pending_key;
    bool is_object;
  };

  static std::string quote_key(const string_t& k) {
    // Keys are names, not values; still, keep them short in messages.
    if (k.size() > 64) return fmt::format("\"{}…\"", k.substr(0, 64));
    return fmt::format("\"{}\"", k);
  }

  // Whether one more array or object may open.
  bool room() {
    if (stack_.size() < kJsonMaxDepth) return true;
    return fail_with(too_deep_ ? nesting_error(text_, *too_deep_) : std::string("nesting deeper than 128 levels"));
  }

  bool fail_with(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  bool put(J v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      complete_ = true;
      return true;
    }
    auto& f = stack_.back();
    if (f.is_object)
      f.value.emplace(std::move(f.pending_key), std::move(v));
    else
      f.value.push_back(std::move(v));
    return true;
  }

  bool finish_container() {
    J v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::string_view text_;
  std::optional<std::size_t> too_deep_;
  std::vector<Frame> stack_;
  J result_;
  std::string error_;
  bool complete_ = false;  // the value has ended; whatever the reader meets now is trailing data
};

template <class J>
Result<J> parse_impl(std::string_view text) {
  StrictSax<J> sax(text);
  bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  // The library takes a NUL byte for the end of the input, so a value it
  // accepted may still be followed by bytes it never read.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail(fmt::format("trailing data at {}", sax.where(nul)));
  return sax.take();
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  return parse_impl<Json>(text);
}
Result<OrderedJson> parse_ordered_json_strict(std::string_view text) {
  return parse_impl<OrderedJson>(text);
}

Json parse_json_loose(std::string_view text) {
  if (too_deep_at(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

Status check_json_bounds(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes)
    return fail(fmt::format("payload of {} bytes exceeds the limit of {} bytes", text.size(), max_bytes));
  if (auto at = too_deep_at(text)) return fail(nesting_error(text, *at));
  return {};
}

bool json_equal_with(const Json& a, const Json& b, bool (*numbers)(const Json&, const Json&)) {
  if (a.is_number() && b.is_number()) return numbers(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a.items()) {
      const auto it = b.find(name);
      if (it == b.end() || !json_equal_with(value, *it, numbers)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal_with(a[i], b[i], numbers)) return false;
    return true;
  }
  return a == b;
}

std::string json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a floating-point number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

const Json* json_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> json_unsigned(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto i = value->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::string> json_text_member(const Json& value, std::string_view name) {
  const Json* m = json_member(value, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace zorvik
