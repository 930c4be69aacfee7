#pragma once
// Typed decoding of YAML values with the path of the failing member.
//
// A settings type T becomes decodable by providing, in its namespace,
//   void decode_yaml(const YAML::Node& node, T& out, zorvik_core::yaml::Ctx& ctx);
// typically written with MapReader:
//   MapReader m(node, ctx, "struct Foo");
//   m.field("name", out.name);          // absent keys leave the member as it is
//   m.required("connection", out.conn); // absent gives "missing field `connection`"
//   m.finish();                         // a listed key given twice: "duplicate field `x`"
// Keys that are not listed are ignored. Errors are thrown as DecodeFailure
// inside the decoder and turned into values by decode_value().
//
// Include only where YAML is decoded (yaml-cpp is a heavy header).

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::yaml {

struct DecodeFailure {
  std::string message;
};

class Ctx {
public:
  std::vector<std::string> path;  // member names, or "[i]" for sequence positions
  // "a.b[2].c"; "." for the document itself.
  std::string render_path() const;
  [[noreturn]] void fail(std::string message, const YAML::Node* at = nullptr) const;
};

class PathGuard {
public:
  PathGuard(Ctx& c, std::string seg) : c_(c) { c_.path.push_back(std::move(seg)); }
  ~PathGuard() { c_.path.pop_back(); }

private:
  Ctx& c_;
};

// "a string", "a sequence", "a map", "unit value" …, with the scalar's text for scalars.
std::string describe(const YAML::Node& n);
// True when the scalar was written in quotes (or with an explicit !!str tag).
bool is_quoted_scalar(const YAML::Node& n);
bool is_null(const YAML::Node& n);
// True for a scalar that reads as text: quoted, or plain and not null, a
// boolean or a number.
bool is_string_scalar(const YAML::Node& n);

// Built-in decoders.
void decode_yaml(const YAML::Node& n, std::string& out, Ctx& c);  // any scalar as written
void decode_yaml(const YAML::Node& n, bool& out, Ctx& c);
void decode_yaml(const YAML::Node& n, int64_t& out, Ctx& c);
void decode_yaml(const YAML::Node& n, uint64_t& out, Ctx& c);
void decode_yaml(const YAML::Node& n, int32_t& out, Ctx& c);
void decode_yaml(const YAML::Node& n, uint32_t& out, Ctx& c);
void decode_yaml(const YAML::Node& n, uint16_t& out, Ctx& c);
void decode_yaml(const YAML::Node& n, double& out, Ctx& c);
void decode_yaml(const YAML::Node& n, YAML::Node& out, Ctx& c);
// Duration text ("30s", "1h 30m").
struct DurationText {
  std::chrono::nanoseconds value{};
};
void decode_yaml(const YAML::Node& n, DurationText& out, Ctx& c);

template <class T>
void decode_yaml(const YAML::Node& n, std::optional<T>& out, Ctx& c) {
  if (is_null(n)) {
    out.reset();
    return;
  }
  T v{};
  decode_yaml(n, v, c);
  out = std::move(v);
}

template <class T>
void decode_yaml(const YAML::Node& n, std::vector<T>& out, Ctx& c) {
  if (!n.IsSequence()) c.fail("invalid type: " + describe(n) + ", expected a sequence", &n);
  out.clear();
  size_t i = 0;
  for (const auto& item : n) {
    PathGuard g(c, fmt::format("[{}]", i++));
    T v{};
    decode_yaml(item, v, c);
    out.push_back(std::move(v));
  }
}

template <class T>
void decode_yaml(const YAML::Node& n, std::map<std::string, T>& out, Ctx& c) {
  if (!n.IsMap()) c.fail("invalid type: " + describe(n) + ", expected a map", &n);
  out.clear();
  for (const auto& kv : n) {
    std::string key;
    decode_yaml(kv.first, key, c);
    PathGuard g(c, key);
    T v{};
    decode_yaml(kv.second, v, c);
    if (!out.emplace(key, std::move(v)).second) c.fail("duplicate entry with key \"" + key + "\"", &kv.first);
  }
}

class MapReader {
public:
  MapReader(const YAML::Node& n, Ctx& c, std::string_view expected);
  template <class T>
  MapReader& field(const char* key, T& out) {
    if (const YAML::Node* v = take(key)) {
      PathGuard g(ctx_, key);
      decode_yaml(*v, out, ctx_);
    }
    return *this;
  }
  template <class T>
  MapReader& required(const char* key, T& out) {
    if (const YAML::Node* v = take(key)) {
      PathGuard g(ctx_, key);
      decode_yaml(*v, out, ctx_);
    } else {
      missing_.push_back(key);
    }
    return *this;
  }
  // True when the key is present (null included).
  bool has(const char* key) const;
  void finish();
  // The map's entries that no field() took, in document order.
  std::vector<std::pair<std::string, YAML::Node>> rest() const;

private:
  const YAML::Node* take(const char* key);
  const YAML::Node& node_;
  Ctx& ctx_;
  std::vector<std::pair<std::string, YAML::Node>> entries_;
  std::vector<std::string> taken_;
  std::vector<std::string> missing_;
};

// Decodes `node` into T; errors carry "field <path>: <message>" or the message alone
// when the failing member is the value itself.
template <class T>
zorvik::Result<T> decode_value(const YAML::Node& node) {
  Ctx c;
  try {
    T out{};
    decode_yaml(node, out, c);
    return out;
  } catch (const DecodeFailure& f) {
    return zorvik::fail(f.message);
  } catch (const YAML::Exception& e) {
    return zorvik::fail(e.what());
  }
}

// Parses one YAML document; parse errors name line and column.
zorvik::Result<YAML::Node> parse_document(std::string_view text);

// Converts a JSON text value to YAML and back (used for managed profiles).
YAML::Node clone(const YAML::Node& n);

}  // namespace zorvik_core::yaml
