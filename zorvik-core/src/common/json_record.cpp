#include "common/json_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "common/json_string.hpp"
#include "common/text.hpp"

namespace zorvik {
namespace {

using Kind = JsonNode::Kind;

// Text that needs no escape, in quotation marks.
void append_quoted(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + text.size() + 2);
  out[at] = '"';
  text.copy(out.data() + at + 1, text.size());
  out.back() = '"';
}

template <class T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<JsonNode> document() {
    JsonNode root;
    if (auto st = value(root, 0); !st) return std::unexpected(std::move(st).error());
    skip_ws();
    if (i_ < s_.size()) return error("trailing characters");
    return root;
  }

  // The same grammar and limits as document(), written straight out in
  // canonical form.
  Result<CanonicalJson> canonical_document() {
    CanonicalJson doc;
    doc.text.reserve(s_.size());
    if (auto st = canonical(doc.text, 0, &doc); !st) return std::unexpected(std::move(st).error());
    skip_ws();
    if (i_ < s_.size()) return error("trailing characters");
    return doc;
  }

 private:
  // At an opening quote: the string's content when it holds no escape (and
  // so is written as it stands), with the string consumed; none otherwise,
  // nothing consumed, and string() decodes it or names its fault.
  std::optional<std::string_view> plain_string() {
    // Bytes that end a run of plain ASCII: the quotation mark, the
    // backslash, controls and the start of a multi-byte character.
    static constexpr auto kStops = [] {
      std::array<bool, 256> t{};
      for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      return t;
    }();
    std::size_t j = i_ + 1;
    while (j < s_.size()) {
      while (j < s_.size() && !kStops[static_cast<unsigned char>(s_[j])]) ++j;
      if (j >= s_.size()) break;
      auto c = static_cast<unsigned char>(s_[j]);
      if (c == '"') {
        std::string_view content = s_.substr(i_ + 1, j - i_ - 1);
        i_ = j + 1;
        return content;
      }
      if (c == '\\' || c < 0x20) return std::nullopt;
      if (c < 0x80) {
        ++j;
        continue;
      }
      std::uint32_t cp = 0;
      std::size_t n = zorvik::utf8_seq(s_, j, cp);
      if (n == 0) return std::nullopt;
      j += n;
    }
    return std::nullopt;
  }

  // One value in canonical form; `top` (the document, for the outermost
  // value only) learns whether it is an object and where its members stand.
  Status canonical(std::string& out, std::size_t depth, CanonicalJson* top) {
    skip_ws();
    if (at_end()) return error("unexpected end of input");
    switch (peek()) {
      case '{':
        if (top) top->is_object = true;
        return canonical_object(out, depth + 1, top);
      case '[':
        return canonical_array(out, depth + 1);
      case '"':
        if (auto plain = plain_string()) {
          append_quoted(out, *plain);
          return {};
        }
        scratch_.clear();
        if (auto st = string(scratch_); !st) return st;
        append_json_string(out, scratch_);
        return {};
      default: {
        JsonNode scalar;
        if (auto st = value(scalar, depth); !st) return st;
        switch (scalar.kind) {
          case Kind::Null:
            out += "null";
            break;
          case Kind::Bool:
            out += scalar.boolean ? "true" : "false";
            break;
          case Kind::Int:
            append_integer(out, scalar.int_value);
            break;
          case Kind::Uint:
            append_integer(out, scalar.uint_value);
            break;
          default:  // Float: the parser refuses what is not finite
            out += json_number_text(scalar.float_value);
        }
        return {};
      }
    }
  }

  Status canonical_array(std::string& out, std::size_t depth) {
    if (depth > kJsonMaxDepth) return error("nesting deeper than 128 levels");
    ++i_;
    out += '[';
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++i_;
      out += ']';
      return {};
    }
    for (;;) {
      if (auto st = canonical(out, depth, nullptr); !st) return st;
      skip_ws();
      if (at_end()) return error("unexpected end of input");
      if (peek() == ',') {
        ++i_;
        out += ',';
        continue;
      }
      if (peek() != ']') return error("expected `,` or `]`");
      ++i_;
      out += ']';
      return {};
    }
  }

  // Members are written in the order they come; when that is not strictly
  // ascending byte order of the names they are written again sorted, a
  // repeated name once with its later value.
  Status canonical_object(std::string& out, std::size_t depth, CanonicalJson* top) {
    if (depth > kJsonMaxDepth) return error("nesting deeper than 128 levels");
    ++i_;
    out += '{';
    const std::size_t body = out.size();
    struct Span {
      std::size_t name_at, name_size;  // in `names`
      std::size_t begin, value, end;   // in `out`
    };
    std::vector<Span> spans;
    std::string names;
    bool ascending = true;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++i_;
      out += '}';
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return error("unexpected end of input");
      if (peek() != '"') return error("expected a member name");
      scratch_.clear();
      auto plain = plain_string();
      if (plain) {
        scratch_ = *plain;
      } else if (auto st = string(scratch_); !st) {
        return st;
      }
      if (!spans.empty()) {
        std::string_view last(names.data() + spans.back().name_at, spans.back().name_size);
        if (!(last < std::string_view(scratch_))) ascending = false;
        out += ',';
      }
      Span span{names.size(), scratch_.size(), out.size(), 0, 0};
      names += scratch_;
      if (plain) {
        append_quoted(out, scratch_);
      } else {
        append_json_string(out, scratch_);
      }
      out += ':';
      span.value = out.size();
      skip_ws();
      if (at_end()) return error("unexpected end of input");
      if (peek() != ':') return error("expected `:`");
      ++i_;
      if (auto st = canonical(out, depth, nullptr); !st) return st;
      span.end = out.size();
      spans.push_back(span);
      skip_ws();
      if (at_end()) return error("unexpected end of input");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != '}') return error("expected `,` or `}`");
      ++i_;
      break;
    }
    auto name_of = [&](const Span& sp) { return std::string_view(names.data() + sp.name_at, sp.name_size); };
    if (!ascending) {
      std::vector<std::size_t> order(spans.size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return name_of(spans[a]) < name_of(spans[b]); });
      const std::string written = out.substr(body);
      out.resize(body);
      std::vector<Span> kept;
      for (std::size_t k = 0; k < order.size(); ++k) {
        const Span& sp = spans[order[k]];
        if (k + 1 < order.size() && name_of(spans[order[k + 1]]) == name_of(sp)) continue;
        if (!kept.empty()) out += ',';
        Span moved = sp;
        moved.begin = out.size();
        moved.value = moved.begin + (sp.value - sp.begin);
        out.append(written, sp.begin - body, sp.end - sp.begin);
        moved.end = out.size();
        kept.push_back(moved);
      }
      spans = std::move(kept);
    }
    out += '}';
    if (top) {
      top->members.reserve(spans.size());
      for (const auto& sp : spans) top->members.push_back({std::string(name_of(sp)), sp.begin, sp.value, sp.end});
    }
    return {};
  }

  JsonPos pos() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
  std::unexpected<Error> error(std::string_view what) const {
    return fail(fmt::format("{}{}", what, json_where(pos())));
  }
  bool at_end() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  Status value(JsonNode& out, std::size_t depth) {
    skip_ws();
    if (at_end()) return error("unexpected end of input");
    out.at = pos();
    switch (peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = Kind::String;
        return string(out.text);
      case 't':
        return literal(out, "true", Kind::Bool, true);
      case 'f':
        return literal(out, "false", Kind::Bool, false);
      case 'n':
        return literal(out, "null", Kind::Null, false);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return error("expected a value");
    }
  }

  Status literal(JsonNode& out, std::string_view word, Kind kind, bool v) {
    if (s_.substr(i_, word.size()) != word) return error("invalid literal");
    i_ += word.size();
    out.kind = kind;
    out.boolean = v;
    return {};
  }

  Status object(JsonNode& out, std::size_t depth) {
    if (depth > kJsonMaxDepth) return error("nesting deeper than 128 levels");
    out.kind = Kind::Object;
    ++i_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      out.end = pos();
      ++i_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return error("unexpected end of input");
      if (peek() != '"') return error("expected a member name");
      JsonMember m;
      m.at = pos();
      if (auto st = string(m.name); !st) return st;
      skip_ws();
      if (at_end()) return error("unexpected end of input");
      if (peek() != ':') return error("expected `:`");
      ++i_;
      if (auto st = value(m.value, depth); !st) return st;
      out.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return error("unexpected end of input");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != '}') return error("expected `,` or `}`");
      out.end = pos();
      ++i_;
      return {};
    }
  }

  Status array(JsonNode& out, std::size_t depth) {
    if (depth > kJsonMaxDepth) return error("nesting deeper than 128 levels");
    out.kind = Kind::Array;
    ++i_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      out.end = pos();
      ++i_;
      return {};
    }
    for (;;) {
      out.items.emplace_back();
      if (auto st = value(out.items.back(), depth); !st) return st;
      skip_ws();
      if (at_end()) return error("unexpected end of input");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ']') return error("expected `,` or `]`");
      out.end = pos();
      ++i_;
      return {};
    }
  }

  // Four hexadecimal digits after "\u".
  Result<std::uint32_t> hex4() {
    if (s_.size() - i_ < 4) return error("unexpected end of input");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_];
      std::uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return error("invalid escape");
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }

  Status string(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      if (at_end()) return error("unexpected end of input in a string");
      unsigned char c = peek();
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        if (at_end()) return error("unexpected end of input in a string");
        char e = s_[i_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::unexpected(std::move(cp).error());
            std::uint32_t v = *cp;
            if (v >= 0xDC00 && v <= 0xDFFF) return error("lone surrogate in an escape");
            if (v >= 0xD800 && v <= 0xDBFF) {
              if (s_.substr(i_, 2) != "\\u") return error("lone surrogate in an escape");
              i_ += 2;
              auto low = hex4();
              if (!low) return std::unexpected(std::move(low).error());
              if (*low < 0xDC00 || *low > 0xDFFF) return error("lone surrogate in an escape");
              v = 0x10000 + ((v - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, v);
            break;
          }
          default:
            --i_;
            return error("invalid escape");
        }
        continue;
      }
      if (c < 0x20) return error("control character in a string");
      if (c < 0x80) {
        // The run of plain ASCII up to the next quote, escape, control or
        // non-ASCII byte, in one append.
        std::size_t end = i_ + 1;
        while (end < s_.size()) {
          auto b = static_cast<unsigned char>(s_[end]);
          if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
          ++end;
        }
        out.append(s_.substr(i_, end - i_));
        i_ = end;
        continue;
      }
      std::uint32_t cp = 0;
      std::size_t n = zorvik::utf8_seq(s_, i_, cp);
      if (n == 0) return error("invalid UTF-8");
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  Status number(JsonNode& out) {
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    const std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (!digit()) return error("invalid number");
    if (peek() == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      ++i_;
      if (!digit()) return error("invalid number");
      while (digit()) ++i_;
      integral = false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digit()) return error("invalid number");
      while (digit()) ++i_;
      integral = false;
    }
    const std::string_view tok = s_.substr(start, i_ - start);
    const char* b = tok.data();
    const char* e = tok.data() + tok.size();
    if (integral) {
      std::int64_t iv = 0;
      if (auto r = std::from_chars(b, e, iv); r.ec == std::errc() && r.ptr == e) {
        out.kind = Kind::Int;
        out.int_value = iv;
        return {};
      }
      std::uint64_t uv = 0;
      if (auto r = std::from_chars(b, e, uv); r.ec == std::errc() && r.ptr == e) {
        out.kind = Kind::Uint;
        out.uint_value = uv;
        return {};
      }
    }
    // strtod tells overflow (infinity) from underflow (a value near zero).
    std::string copy(tok);
    double dv = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(dv)) {
      i_ = start;
      return error("number out of range");
    }
    out.kind = Kind::Float;
    out.float_value = dv;
    return {};
  }

  std::string_view s_;
  std::string scratch_;  // a decoded string on its way to the canonical form
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

Status node_from(const Json& v, JsonNode& out, std::size_t depth) {
  switch (v.type()) {
    case Json::value_t::null:
      out.kind = Kind::Null;
      return {};
    case Json::value_t::boolean:
      out.kind = Kind::Bool;
      out.boolean = v.get<bool>();
      return {};
    case Json::value_t::number_integer:
      out.kind = Kind::Int;
      out.int_value = v.get<std::int64_t>();
      return {};
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        out.kind = Kind::Int;
        out.int_value = static_cast<std::int64_t>(u);
      } else {
        out.kind = Kind::Uint;
        out.uint_value = u;
      }
      return {};
    }
    case Json::value_t::number_float:
      out.kind = Kind::Float;
      out.float_value = v.get<double>();
      return {};
    case Json::value_t::string:
      out.kind = Kind::String;
      out.text = v.get<std::string>();
      return {};
    case Json::value_t::array:
      if (depth + 1 > kJsonMaxDepth) return fail("nesting deeper than 128 levels");
      out.kind = Kind::Array;
      out.items.resize(v.size());
      for (std::size_t k = 0; k < v.size(); ++k) {
        if (auto st = node_from(v[k], out.items[k], depth + 1); !st) return st;
      }
      return {};
    case Json::value_t::object:
      if (depth + 1 > kJsonMaxDepth) return fail("nesting deeper than 128 levels");
      out.kind = Kind::Object;
      for (const auto& [name, member] : v.items()) {
        out.members.push_back(JsonMember{name, {}, {}});
        if (auto st = node_from(member, out.members.back().value, depth + 1); !st) return st;
      }
      return {};
    default:
      return fail("binary values are not JSON");
  }
}

std::string describe(const JsonNode& n) {
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean);
    case Kind::Int:
      return fmt::format("integer `{}`", n.int_value);
    case Kind::Uint:
      return fmt::format("integer `{}`", n.uint_value);
    case Kind::Float:
      return fmt::format("floating point `{}`", json_number_text(n.float_value));
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "a list";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

Result<std::int64_t> integer_in(const JsonNode& n, std::int64_t lo, std::int64_t hi, std::string_view expected) {
  if (n.kind == Kind::Int && n.int_value >= lo && n.int_value <= hi) return n.int_value;
  if (n.kind == Kind::Int || n.kind == Kind::Uint) {
    return fail(fmt::format("invalid value: {}, expected {}{}", describe(n), expected, json_where(n.at)));
  }
  return std::unexpected(json_type_error(n, expected));
}

Result<std::uint64_t> unsigned_in(const JsonNode& n, std::uint64_t hi, std::string_view expected) {
  if (n.kind == Kind::Int && n.int_value >= 0 && static_cast<std::uint64_t>(n.int_value) <= hi)
    return static_cast<std::uint64_t>(n.int_value);
  if (n.kind == Kind::Uint && n.uint_value <= hi) return n.uint_value;
  if (n.kind == Kind::Int || n.kind == Kind::Uint) {
    return fail(fmt::format("invalid value: {}, expected {}{}", describe(n), expected, json_where(n.at)));
  }
  return std::unexpected(json_type_error(n, expected));
}

}  // namespace

Result<JsonNode> parse_json_node(std::string_view text) {
  return Parser(text).document();
}

Result<CanonicalJson> canonical_json_document(std::string_view text) {
  return Parser(text).canonical_document();
}

Result<JsonNode> json_node_from(const Json& value) {
  JsonNode out;
  if (auto st = node_from(value, out, 0); !st) return std::unexpected(std::move(st).error());
  return out;
}

Json json_value_of(const JsonNode& node) {
  switch (node.kind) {
    case Kind::Null:
      return Json(nullptr);
    case Kind::Bool:
      return Json(node.boolean);
    case Kind::Int:
      return Json(node.int_value);
    case Kind::Uint:
      return Json(node.uint_value);
    case Kind::Float:
      return Json(node.float_value);
    case Kind::String:
      return Json(node.text);
    case Kind::Array: {
      Json out = Json::array();
      for (const auto& item : node.items) out.push_back(json_value_of(item));
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      for (const auto& m : node.members) out[m.name] = json_value_of(m.value);
      return out;
    }
  }
  return Json(nullptr);
}

std::string json_where(JsonPos pos) {
  if (pos.line == 0) return {};
  return fmt::format(" at line {} column {}", pos.line, pos.column);
}

Error json_type_error(const JsonNode& node, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}{}", describe(node), expected, json_where(node.at)));
}

Result<std::string> json_string(const JsonNode& node) {
  if (node.kind != Kind::String) return std::unexpected(json_type_error(node, "a string"));
  return node.text;
}

Result<bool> json_bool(const JsonNode& node) {
  if (node.kind != Kind::Bool) return std::unexpected(json_type_error(node, "a boolean"));
  return node.boolean;
}

Result<std::int64_t> json_i64(const JsonNode& node) {
  return integer_in(node, INT64_MIN, INT64_MAX, "a 64-bit integer");
}

Result<std::int32_t> json_i32(const JsonNode& node) {
  auto v = integer_in(node, INT32_MIN, INT32_MAX, "a 32-bit integer");
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<std::int32_t>(*v);
}

Result<std::uint64_t> json_u64(const JsonNode& node) {
  return unsigned_in(node, UINT64_MAX, "an unsigned 64-bit integer");
}

Result<std::uint32_t> json_u32(const JsonNode& node) {
  auto v = unsigned_in(node, UINT32_MAX, "an unsigned 32-bit integer");
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<std::uint32_t>(*v);
}

Result<Json> json_raw(const JsonNode& node) {
  return json_value_of(node);
}

Result<JsonRecord> JsonRecord::open(const JsonNode& node, std::span<const std::string_view> names,
                                    std::string_view record) {
  JsonRecord r;
  r.names_.assign(names.begin(), names.end());
  r.found_.assign(names.size(), nullptr);
  r.end_ = node.end;
  if (node.kind == Kind::Array) {
    if (node.items.size() > names.size()) {
      return fail(fmt::format("invalid length {}, expected at most {} elements for {}{}", node.items.size(),
                              names.size(), record, json_where(node.at)));
    }
    for (std::size_t k = 0; k < node.items.size(); ++k) r.found_[k] = &node.items[k];
    return r;
  }
  if (node.kind != Kind::Object) return std::unexpected(json_type_error(node, fmt::format("{} as an object", record)));
  std::set<std::string_view> seen;
  for (const auto& m : node.members) {
    if (!seen.insert(m.name).second) return fail(fmt::format("duplicate field `{}`{}", m.name, json_where(m.at)));
    for (std::size_t k = 0; k < r.names_.size(); ++k) {
      if (r.names_[k] == m.name) {
        r.found_[k] = &m.value;
        break;
      }
    }
  }
  return r;
}

Error JsonRecord::missing(std::size_t index) const {
  return Error(fmt::format("missing field `{}`{}", names_[index], json_where(end_)));
}

// ---- writing

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  string(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  before_value();
  out_ += std::isfinite(v) ? json_number_text(v) : std::string("null");
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

std::string compact_json(const Json& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

namespace {

// A value that holds no other.
void write_scalar(JsonWriter& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      w.boolean(v.get<bool>());
      return;
    case Json::value_t::number_integer:
      w.integer(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      w.unsigned_integer(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      w.number(v.get<double>());
      return;
    case Json::value_t::string:
      w.string(v.get_ref<const std::string&>());
      return;
    default:
      w.null();
      return;
  }
}

}  // namespace

JsonWriter& JsonWriter::value(const Json& v) {
  // The open arrays and objects are kept on a stack of their own rather than
  // the thread's, so that a tree of any depth is written without recursion.
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  const Json* pending = &v;
  for (;;) {
    if (pending != nullptr) {
      if (pending->is_array() || pending->is_object()) {
        // Json keeps object members in a std::map: ascending byte order already.
        if (pending->is_array())
          begin_array();
        else
          begin_object();
        open.push_back({pending, pending->cbegin()});
      } else {
        write_scalar(*this, *pending);
      }
      pending = nullptr;
    }
    if (open.empty()) return *this;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_array())
        end_array();
      else
        end_object();
      open.pop_back();
      continue;
    }
    if (top.container->is_object()) key(top.next.key());
    pending = &*top.next;
    ++top.next;
  }
}

JsonWriter& JsonWriter::member(std::string_view name, const std::vector<std::string>& texts) {
  key(name).begin_array();
  for (const auto& t : texts) string(t);
  return end_array();
}

std::string json_number_text(double v) {
  // The shortest digits that read back the same double, from the standard
  // library's scientific form "-d.ddde+XX".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // the decimal point stands after kk digits
  const int k = kk - length;  // the exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.front();
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace zorvik
