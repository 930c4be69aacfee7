#include "config/yaml_decode.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include "common/text.hpp"

namespace zorvik_core::yaml {

std::string Ctx::render_path() const {
  if (path.empty()) return ".";
  std::string out;
  for (const auto& seg : path) {
    if (seg.starts_with("[")) {
      out += seg;
    } else {
      if (!out.empty()) out += '.';
      out += seg;
    }
  }
  return out;
}

void Ctx::fail(std::string message, const YAML::Node* at) const {
  if (at && at->Mark().line >= 0 && !at->Mark().is_null())
    message += fmt::format(" at line {} column {}", at->Mark().line + 1, at->Mark().column + 1);
  std::string p = render_path();
  if (p == "." || p == "?") throw DecodeFailure{std::move(message)};
  throw DecodeFailure{"field " + p + ": " + message};
}

bool is_quoted_scalar(const YAML::Node& n) { return n.IsScalar() && (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"); }

bool is_null(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return true;
  if (n.IsScalar() && !is_quoted_scalar(n) && n.Tag() == "?") {
    const auto& s = n.Scalar();
    return s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty();
  }
  return false;
}

namespace {

bool plain_bool(const YAML::Node& n, bool& out) {
  if (!n.IsScalar() || is_quoted_scalar(n)) return false;
  const auto& s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return out = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return out = false, true;
  return false;
}

template <class I>
bool plain_int(const YAML::Node& n, I& out) {
  if (!n.IsScalar() || is_quoted_scalar(n)) return false;
  std::string s = n.Scalar();
  if (s.empty()) return false;
  bool neg = false;
  size_t p = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    p = 1;
  }
  int base = 10;
  if (s.compare(p, 2, "0x") == 0) base = 16, p += 2;
  else if (s.compare(p, 2, "0o") == 0) base = 8, p += 2;
  else if (s.compare(p, 2, "0b") == 0) base = 2, p += 2;
  std::string digits = s.substr(p);
  for (char& ch : digits)
    if (ch == '_') return false;
  __extension__ using Int128 = __int128;  // holds every 64-bit value and its sign
  Int128 v = 0;
  if (digits.empty()) return false;
  for (char ch : digits) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return false;
    if (d >= base) return false;
    v = v * base + d;
    if (v > (static_cast<Int128>(1) << 65)) return false;
  }
  if (neg) v = -v;
  if (v < static_cast<Int128>(std::numeric_limits<I>::min()) || v > static_cast<Int128>(std::numeric_limits<I>::max()))
    return false;
  out = static_cast<I>(v);
  return true;
}

template <class I>
void decode_int(const YAML::Node& n, I& out, Ctx& c, const char* type) {
  if (plain_int(n, out)) return;
  if (n.IsScalar() && !is_quoted_scalar(n)) {
    int64_t wide;
    if (plain_int(n, wide)) c.fail(fmt::format("invalid value: integer `{}`, expected {}", n.Scalar(), type), &n);
  }
  c.fail("invalid type: " + describe(n) + ", expected " + type, &n);
}

}  // namespace

bool is_string_scalar(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  if (is_quoted_scalar(n)) return true;
  if (is_null(n)) return false;
  bool b;
  int64_t i;
  uint64_t u;
  if (plain_bool(n, b) || plain_int(n, i) || plain_int(n, u)) return false;
  const std::string& s = n.Scalar();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".NaN" ||
      s == ".NAN")
    return false;
  double d;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  return !(r.ec == std::errc() && r.ptr == s.data() + s.size());
}

std::string describe(const YAML::Node& n) {
  if (!n.IsDefined() || is_null(n)) return "unit value";
  if (n.IsSequence()) return "sequence";
  if (n.IsMap()) return "map";
  if (n.IsScalar()) {
    bool b;
    int64_t i;
    if (plain_bool(n, b)) return fmt::format("boolean `{}`", b);
    if (plain_int(n, i)) return fmt::format("integer `{}`", i);
    return "string " + zorvik::quoted(n.Scalar());
  }
  return "value";
}

void decode_yaml(const YAML::Node& n, std::string& out, Ctx& c) {
  // Null counts as unset text; any scalar is taken as written.
  if (!n.IsDefined() || n.IsNull()) {
    out.clear();
    return;
  }
  if (!n.IsScalar()) c.fail("invalid type: " + describe(n) + ", expected a string", &n);
  out = n.Scalar();
}

void decode_yaml(const YAML::Node& n, bool& out, Ctx& c) {
  if (!plain_bool(n, out)) c.fail("invalid type: " + describe(n) + ", expected a boolean", &n);
}
void decode_yaml(const YAML::Node& n, int64_t& out, Ctx& c) { decode_int(n, out, c, "i64"); }
void decode_yaml(const YAML::Node& n, uint64_t& out, Ctx& c) { decode_int(n, out, c, "u64"); }
void decode_yaml(const YAML::Node& n, int32_t& out, Ctx& c) { decode_int(n, out, c, "i32"); }
void decode_yaml(const YAML::Node& n, uint32_t& out, Ctx& c) { decode_int(n, out, c, "u32"); }
void decode_yaml(const YAML::Node& n, uint16_t& out, Ctx& c) { decode_int(n, out, c, "u16"); }

void decode_yaml(const YAML::Node& n, double& out, Ctx& c) {
  int64_t i;
  if (plain_int(n, i)) {
    out = static_cast<double>(i);
    return;
  }
  if (n.IsScalar() && !is_quoted_scalar(n)) {
    const std::string& s = n.Scalar();
    if (s == ".inf" || s == ".Inf" || s == "+.inf") return void(out = std::numeric_limits<double>::infinity());
    if (s == "-.inf" || s == "-.Inf") return void(out = -std::numeric_limits<double>::infinity());
    if (s == ".nan" || s == ".NaN") return void(out = std::nan(""));
    double v;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return void(out = v);
  }
  c.fail("invalid type: " + describe(n) + ", expected f64", &n);
}

void decode_yaml(const YAML::Node& n, YAML::Node& out, Ctx&) { out = clone(n); }

void decode_yaml(const YAML::Node& n, DurationText& out, Ctx& c) {
  if (!n.IsScalar() || is_null(n)) c.fail("invalid type: " + describe(n) + ", expected a duration", &n);
  auto d = zorvik::parse_duration(n.Scalar());
  if (!d) c.fail(d.error().message(), &n);
  out.value = *d;
}

MapReader::MapReader(const YAML::Node& n, Ctx& c, std::string_view expected) : node_(n), ctx_(c) {
  if (!n.IsMap()) c.fail("invalid type: " + describe(n) + ", expected " + std::string(expected), &n);
  for (const auto& kv : n) {
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    entries_.emplace_back(std::move(key), kv.second);
  }
}

const YAML::Node* MapReader::take(const char* key) {
  const YAML::Node* found = nullptr;
  for (const auto& [k, v] : entries_) {
    if (k != key) continue;
    if (found) ctx_.fail(fmt::format("duplicate field `{}`", key), &v);
    found = &v;
  }
  if (found) taken_.emplace_back(key);
  return found;
}

bool MapReader::has(const char* key) const {
  for (const auto& e : entries_)
    if (e.first == key) return true;
  return false;
}

void MapReader::finish() {
  if (!missing_.empty()) ctx_.fail(fmt::format("missing field `{}`", missing_.front()), &node_);
}

std::vector<std::pair<std::string, YAML::Node>> MapReader::rest() const {
  std::vector<std::pair<std::string, YAML::Node>> out;
  for (const auto& e : entries_) {
    bool t = false;
    for (const auto& k : taken_) t = t || k == e.first;
    if (!t) out.push_back(e);
  }
  return out;
}

namespace {

// Sees a document go by without building it.
class DocumentSkipper final : public YAML::EventHandler {
public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

zorvik::Result<YAML::Node> parse_document(std::string_view text) {
  try {
    // Documents are counted up to two before one is built: on some malformed
    // text (a "," where a document should start) the YAML parser never runs
    // out of documents, and reading them all would never end.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DocumentSkipper skipper;
    int documents = 0;
    while (documents < 2 && parser.HandleNextDocument(skipper)) ++documents;
    if (documents > 1) return zorvik::fail("deserializing from YAML containing more than one document is not supported");
    if (documents == 0) return YAML::Node(YAML::NodeType::Null);
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    std::string msg = e.msg;
    if (!e.mark.is_null()) msg += fmt::format(" at line {} column {}", e.mark.line + 1, e.mark.column + 1);
    return zorvik::fail(msg);
  }
}

YAML::Node clone(const YAML::Node& n) { return YAML::Clone(n); }

}  // namespace zorvik_core::yaml
