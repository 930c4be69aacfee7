#pragma once
// One table of members per JSON record, read by the strict record reader and
// written by the compact writer, so that the two sides cannot drift apart.
//
//   constexpr auto kProvides = zorvik::json_fields(
//       "Provides", json_field("name", &Provides::name), json_field("version", &Provides::version));
//   ZV_JSON_RECORD(Provides, kProvides)  // Provides::read and Provides::write
//
// Reading opens the record with JsonRecord (names in table order, a repeated
// member refused, the array form accepted) and reads the members in table
// order, so the first fault in that order is the one reported. A member that
// is not required starts from the record's own default (its member
// initialiser). Writing emits an object with the members in table order.
//
// How a value reads and writes is its codec: JsonCodec<T> for texts,
// booleans, integers of each width (a value of another kind or out of range
// refused), raw JSON, lists, optionals, objects of named values and records
// with their own static read and write; a field may name another codec.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"

namespace zorvik {

// How a member reads when it is absent from the record or JSON null.
enum class JsonIn : std::uint8_t {
  required,   // absent: "missing field `x`"; null goes to the codec (a type error unless it takes null)
  optional,   // absent or null: the record's default (none, empty, the initialiser)
  defaulted,  // absent: the record's default; null goes to the codec
};

// When a member is written.
enum class JsonOut : std::uint8_t {
  always,        // an optional holding none as null
  if_given,      // an optional only when it holds a value
  if_not_empty,  // a text, list or object only when it is not empty
  never,         // read only
};

// ---- codecs

// The type a codec reads and writes.
template <class C>
using JsonCodecT = typename decltype(C::read(std::declval<const JsonNode&>()))::value_type;

template <class T>
struct JsonCodec;

// A value that one reader function reads and one writer call writes.
template <class T, auto Read, auto Write>
struct JsonScalarCodec {
  static Result<T> read(const JsonNode& n) { return Read(n); }
  static void write(JsonWriter& w, const T& v) { (w.*Write)(v); }
};

template <>
struct JsonCodec<std::string> : JsonScalarCodec<std::string, json_string, &JsonWriter::string> {};
template <>
struct JsonCodec<bool> : JsonScalarCodec<bool, json_bool, &JsonWriter::boolean> {};
template <>
struct JsonCodec<std::int32_t> : JsonScalarCodec<std::int32_t, json_i32, &JsonWriter::integer> {};
template <>
struct JsonCodec<std::int64_t> : JsonScalarCodec<std::int64_t, json_i64, &JsonWriter::integer> {};
template <>
struct JsonCodec<std::uint32_t> : JsonScalarCodec<std::uint32_t, json_u32, &JsonWriter::unsigned_integer> {};
template <>
struct JsonCodec<std::uint64_t> : JsonScalarCodec<std::uint64_t, json_u64, &JsonWriter::unsigned_integer> {};
// Any value, kept as parsed; written with object members in ascending byte order.
template <>
struct JsonCodec<Json> : JsonScalarCodec<Json, json_raw, &JsonWriter::value> {};

// A list of values of codec C; null is a type error ("a list").
template <class C>
struct JsonListOf {
  using Value = std::vector<JsonCodecT<C>>;
  static Result<Value> read(const JsonNode& n) { return json_list(n, C::read); }
  static void write(JsonWriter& w, const Value& v) {
    w.begin_array();
    for (const auto& x : v) C::write(w, x);
    w.end_array();
  }
};

// A value of codec C that may be none: written as null then. Reading gives
// the value; null is left to the field's rule (JsonIn::optional) or to C.
template <class C>
struct JsonOptionalOf {
  using Value = std::optional<JsonCodecT<C>>;
  static Result<Value> read(const JsonNode& n) {
    auto v = C::read(n);
    if (!v) return std::unexpected(std::move(v).error());
    return Value(std::move(*v));
  }
  static void write(JsonWriter& w, const Value& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.null();
    }
  }
};

// An object whose member values codec C reads; of a repeated name the later
// member wins. Written in ascending byte order of the names.
template <class C>
struct JsonObjectOf {
  using Value = std::map<std::string, JsonCodecT<C>>;
  static Result<Value> read(const JsonNode& n) {
    if (n.kind != JsonNode::Kind::Object) return std::unexpected(json_type_error(n, "an object"));
    Value out;
    for (const auto& m : n.members) {
      auto v = C::read(m.value);
      if (!v) return std::unexpected(std::move(v).error());
      out.insert_or_assign(m.name, std::move(*v));
    }
    return out;
  }
  static void write(JsonWriter& w, const Value& v) {
    w.begin_object();
    for (const auto& [name, x] : v) {
      w.key(name);
      C::write(w, x);
    }
    w.end_object();
  }
};

template <class T>
struct JsonCodec<std::vector<T>> : JsonListOf<JsonCodec<T>> {};
template <class T>
struct JsonCodec<std::optional<T>> : JsonOptionalOf<JsonCodec<T>> {};
template <class T>
struct JsonCodec<std::map<std::string, T>> : JsonObjectOf<JsonCodec<T>> {};

// A record with its own `static Result<T> read(const JsonNode&)` and, where
// it is written, `void write(JsonWriter&) const`.
template <class T>
requires requires(const JsonNode& n) {
  { T::read(n) } -> std::same_as<Result<T>>;
}
struct JsonCodec<T> {
  static Result<T> read(const JsonNode& n) { return T::read(n); }
  static void write(JsonWriter& w, const T& v) { v.write(w); }
};

// ---- fields and tables

template <class R, class M, class C>
struct JsonField {
  using Record = R;
  using Member = M;
  using Codec = C;
  std::string_view name;
  M R::*member;
  JsonIn in;
  JsonOut out;
};

// A member `name` of record R held in `member`, by JsonCodec<M> or by the
// codec C given. A rule the member's type cannot follow (if_given on a value
// that is always there, if_not_empty on one with no emptiness) does not
// compile in a constexpr table.
template <class C = void, class R, class M>
constexpr auto json_field(std::string_view name, M R::*member, JsonIn in = JsonIn::required,
                          JsonOut out = JsonOut::always) {
  using Codec = std::conditional_t<std::is_void_v<C>, JsonCodec<M>, C>;
  constexpr bool can_be_none = requires(const M& m) {
    m.has_value();
  };
  constexpr bool can_be_empty = requires(const M& m) {
    m.empty();
  };
  if (out == JsonOut::if_given && !can_be_none) throw std::logic_error("if_given needs an optional member");
  if (out == JsonOut::if_not_empty && !can_be_empty) throw std::logic_error("if_not_empty needs a member with empty()");
  return JsonField<R, M, Codec>{name, member, in, out};
}

template <class R, class... F>
struct JsonFields {
  std::string_view record;  // names the record in type errors
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> names;
};

// The table of record `record`, its members in declaration order.
template <class First, class... F>
constexpr auto json_fields(std::string_view record, First first, F... fields) {
  using R = typename First::Record;
  static_assert((std::is_same_v<R, typename F::Record> && ...), "every field belongs to the same record");
  return JsonFields<R, First, F...>{record, {first, fields...}, {first.name, fields.name...}};
}

namespace detail {

template <class R, class M, class C>
Status read_json_field(const JsonRecord& r, std::size_t index, const JsonField<R, M, C>& f, R& out) {
  static_assert(std::is_same_v<JsonCodecT<C>, M>, "the codec reads the member's type");
  const JsonNode* n = r.get(index);
  if (!n) {
    if (f.in == JsonIn::required) return std::unexpected(r.missing(index));
    return {};
  }
  if (n->kind == JsonNode::Kind::Null && f.in == JsonIn::optional) return {};
  auto v = C::read(*n);
  if (!v) return std::unexpected(std::move(v).error());
  out.*f.member = std::move(*v);
  return {};
}

template <class R, class M, class C>
void write_json_field(JsonWriter& w, const R& value, const JsonField<R, M, C>& f) {
  const M& m = value.*f.member;
  switch (f.out) {
    case JsonOut::never:
      return;
    case JsonOut::if_given:
      if constexpr (requires { m.has_value(); }) {
        if (!m.has_value()) return;
      }
      break;
    case JsonOut::if_not_empty:
      if constexpr (requires { m.empty(); }) {
        if (m.empty()) return;
      }
      break;
    case JsonOut::always:
      break;
  }
  w.key(f.name);
  C::write(w, m);
}

}  // namespace detail

// A record read by its table.
template <class R, class... F>
Result<R> json_read(const JsonNode& node, const JsonFields<R, F...>& table) {
  auto r = JsonRecord::open(node, table.names, table.record);
  if (!r) return std::unexpected(std::move(r).error());
  R out{};
  Status status;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (void)((status = detail::read_json_field(*r, index++, f, out), status.has_value()) && ...);
      },
      table.fields);
  if (!status) return std::unexpected(std::move(status).error());
  return out;
}

// A record written by its table as one compact object.
template <class R, class... F>
void json_write(JsonWriter& w, const R& value, const JsonFields<R, F...>& table) {
  w.begin_object();
  std::apply([&](const auto&... f) { (detail::write_json_field(w, value, f), ...); }, table.fields);
  w.end_object();
}

// What a file of tables names: `using namespace zorvik::json_table;`.
namespace json_table {
using zorvik::json_field;
using zorvik::json_fields;
using zorvik::json_read;
using zorvik::json_write;
using zorvik::JsonIn;
using zorvik::JsonOut;
inline constexpr JsonIn kOptional = JsonIn::optional;
inline constexpr JsonIn kDefaulted = JsonIn::defaulted;
inline constexpr JsonOut kIfGiven = JsonOut::if_given;
inline constexpr JsonOut kIfNotEmpty = JsonOut::if_not_empty;
inline constexpr JsonOut kNever = JsonOut::never;
}  // namespace json_table

}  // namespace zorvik

// Defines the static `read` and the `write` that record T declares, both by
// `table`, so that its reader and writer cannot take different members.
#define ZV_JSON_RECORD(T, table)                                \
  ::zorvik::Result<T> T::read(const ::zorvik::JsonNode& node) { \
    return ::zorvik::json_read(node, table);                    \
  }                                                             \
  void T::write(::zorvik::JsonWriter& out) const {              \
    ::zorvik::json_write(out, *this, table);                    \
  }

// Only the static `read`, for a record that is never written.
#define ZV_JSON_READ_RECORD(T, table)                           \
  ::zorvik::Result<T> T::read(const ::zorvik::JsonNode& node) { \
    return ::zorvik::json_read(node, table);                    \
  }
