#pragma once
// Reading and writing typed records as JSON.
//
// A document is parsed into a tree that keeps every member in order (a
// repeated name included) and where each value stood, so that record readers
// can refuse a repeated member and name the line and column of a fault.
// Record readers match members by exact name and ignore the others; a record
// may also be given as an array of its members in declaration order.
//
// The writer emits compact JSON; raw values (zorvik::Json) are written with
// their object members in ascending byte order of the names and numbers in
// the shortest form that reads back the same.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zorvik {

// Line and column (both from 1, the column counted in bytes); line 0 when the
// value did not come from text.
struct JsonPos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct JsonMember;

struct JsonNode {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;       // Int
  std::uint64_t uint_value = 0;     // Uint: above the signed 64-bit range
  double float_value = 0;           // Float: a fraction, an exponent or beyond 64 bits
  std::string text;                 // String
  std::vector<JsonNode> items;      // Array
  std::vector<JsonMember> members;  // Object, in document order, repeats kept
  JsonPos at;                       // where the value begins
  JsonPos end;                      // Array and Object: the closing bracket
};

struct JsonMember {
  std::string name;
  JsonPos at;
  JsonNode value;
};

// One JSON document that is the whole of `text` (white space around it
// allowed). The text must be UTF-8; escapes must not leave a lone surrogate.
Result<JsonNode> parse_json_node(std::string_view text);
// The canonical text of one JSON document: what JsonWriter::value writes
// for parse_json_node(text) (members in ascending byte order, a repeated
// name once with its later value), made without building the tree. The text
// is accepted and refused exactly as parse_json_node accepts and refuses it.
struct CanonicalJson {
  struct Member {
    std::string name;
    std::size_t begin = 0;  // where the member's name starts in `text`
    std::size_t value = 0;  // where its value starts
    std::size_t end = 0;    // one past its value
  };
  std::string text;
  bool is_object = false;
  std::vector<Member> members;  // of the outermost object, as written in `text`
};
Result<CanonicalJson> canonical_json_document(std::string_view text);
// The tree of an already parsed value (no positions, no repeated names).
Result<JsonNode> json_node_from(const Json& value);
// The generic value of a node; of a repeated member name the later one wins.
Json json_value_of(const JsonNode& node);

// " at line L column C", or "" for a position that is not in a text.
std::string json_where(JsonPos pos);

// "invalid type: {what the node is}, expected {expected}" at the node.
Error json_type_error(const JsonNode& node, std::string_view expected);

// Scalar readers: the node must be of the named type.
Result<std::string> json_string(const JsonNode& node);
Result<bool> json_bool(const JsonNode& node);
Result<std::int64_t> json_i64(const JsonNode& node);
Result<std::int32_t> json_i32(const JsonNode& node);
Result<std::uint64_t> json_u64(const JsonNode& node);
Result<std::uint32_t> json_u32(const JsonNode& node);
// Any value, kept as parsed.
Result<Json> json_raw(const JsonNode& node);

template <class F>
using JsonReadT = typename std::invoke_result_t<F&, const JsonNode&>::value_type;

// A list whose elements `read` reads.
template <class F>
Result<std::vector<JsonReadT<F>>> json_list(const JsonNode& node, F&& read) {
  if (node.kind != JsonNode::Kind::Array) return std::unexpected(json_type_error(node, "a list"));
  std::vector<JsonReadT<F>> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    auto v = read(item);
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// The members of one record, found by name in an object or by position in
// an array. Opening refuses a member name given twice.
class JsonRecord {
 public:
  // `names` are the record's members in declaration order; `record` names
  // the record in type errors.
  static Result<JsonRecord> open(const JsonNode& node, std::span<const std::string_view> names,
                                 std::string_view record);
  static Result<JsonRecord> open(const JsonNode& node, std::initializer_list<std::string_view> names,
                                 std::string_view record) {
    return open(node, std::span<const std::string_view>(names.begin(), names.size()), record);
  }

  // The member at `index` of `names`, or nullptr when absent.
  const JsonNode* get(std::size_t index) const { return found_[index]; }
  // "missing field `name`" at the end of the record.
  Error missing(std::size_t index) const;

  // Absent: "missing field". JSON null is left to `read` (a type error).
  template <class F>
  Result<JsonReadT<F>> required(std::size_t index, F&& read) const {
    if (!found_[index]) return std::unexpected(missing(index));
    return read(*found_[index]);
  }
  // Absent or JSON null: none.
  template <class F>
  Result<std::optional<JsonReadT<F>>> optional(std::size_t index, F&& read) const {
    const JsonNode* n = found_[index];
    if (!n || n->kind == JsonNode::Kind::Null) return std::optional<JsonReadT<F>>();
    auto v = read(*n);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<JsonReadT<F>>(std::move(*v));
  }
  // Absent: `fallback`. JSON null is left to `read` (a type error).
  template <class F, class D>
  Result<JsonReadT<F>> or_default(std::size_t index, F&& read, D&& fallback) const {
    if (!found_[index]) return JsonReadT<F>(std::forward<D>(fallback));
    return read(*found_[index]);
  }
  // A list: absent reads as empty, JSON null is a type error.
  template <class F>
  Result<std::vector<JsonReadT<F>>> list(std::size_t index, F&& read) const {
    if (!found_[index]) return std::vector<JsonReadT<F>>();
    return json_list(*found_[index], read);
  }
  // A list: absent and JSON null both read as empty.
  template <class F>
  Result<std::vector<JsonReadT<F>>> list_or_null(std::size_t index, F&& read) const {
    const JsonNode* n = found_[index];
    if (!n || n->kind == JsonNode::Kind::Null) return std::vector<JsonReadT<F>>();
    return json_list(*n, read);
  }

 private:
  std::vector<std::string_view> names_;
  std::vector<const JsonNode*> found_;
  JsonPos end_;
};

// Compact JSON, written in the order the calls come; commas and colons are
// placed by the writer.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& unsigned_integer(std::uint64_t v);
  // Shortest text that reads back the same double, always with a fraction or
  // an exponent ("100.0", "1e21", "1.5e-7"); a value that is not finite as null.
  JsonWriter& number(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // A raw value: object members in ascending byte order of their names.
  JsonWriter& value(const Json& v);
  // A value already written as JSON text by another writer, copied as it is
  // (the caller answers for it being one value), for bytes that writer owns.
  JsonWriter& raw(std::string_view json);

  // key(name) and the value.
  JsonWriter& member(std::string_view name, std::string_view text) { return key(name).string(text); }
  JsonWriter& member(std::string_view name, const char* text) { return key(name).string(text); }
  JsonWriter& member(std::string_view name, const std::string& text) { return key(name).string(text); }
  JsonWriter& member(std::string_view name, std::int64_t v) { return key(name).integer(v); }
  JsonWriter& member(std::string_view name, std::int32_t v) { return key(name).integer(v); }
  JsonWriter& member(std::string_view name, bool v) { return key(name).boolean(v); }
  JsonWriter& member(std::string_view name, const std::vector<std::string>& texts);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// The text of a double as JsonWriter::number writes it.
std::string json_number_text(double v);

// `v` as JsonWriter::value writes it: compact, object members in ascending
// byte order of their names.
std::string compact_json(const Json& v);

}  // namespace zorvik
