#pragma once
// Strict JSON reading: duplicate object keys are refused, integers stay apart
// from floating-point numbers. Include only where JSON is handled.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik {

using Json = nlohmann::json;
// Object members keep the order they were written in.
using OrderedJson = nlohmann::ordered_json;

// Arrays and objects nest at most this deep in any document this code reads,
// so that every walk and copy of a parsed value stays bounded.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Parses one JSON document that is the whole of `text`: a NUL byte anywhere
// or anything after the value ("trailing data") is refused; a leading UTF-8
// byte-order mark is skipped. Errors name the line and column and the kind of
// fault, never the text of the input (documents may hold secrets). Nesting
// deeper than kJsonMaxDepth is refused ("nesting deeper than 128 levels").
Result<Json> parse_json_strict(std::string_view text);
Result<OrderedJson> parse_ordered_json_strict(std::string_view text);

// The library's own reading of `text` (a repeated key keeps its last value),
// for readers that take what the library takes, bounded as the strict reader
// is: a text nesting deeper than kJsonMaxDepth, like one that does not read,
// gives a discarded value.
Json parse_json_loose(std::string_view text);

// The checks a body from outside passes before any parse: at most
// `max_bytes` bytes ("payload of {n} bytes exceeds the limit of {max}
// bytes") and no deeper than kJsonMaxDepth ("nesting deeper than 128 levels
// at line L column C"). Brackets inside strings do not count; the text is
// not otherwise checked.
Status check_json_bounds(std::string_view text, std::size_t max_bytes);

// The member `name` of an object; null when absent or `value` is no object.
const Json* json_member(const Json& value, std::string_view name);
// The member `name` of an object when it is text; none when absent, of
// another type, or `value` is no object.
std::optional<std::string> json_text_member(const Json& value, std::string_view name);

// The value of an integer that is not negative; none when absent, of another
// type, negative, or a number with a fraction part (60.0 included).
std::optional<std::uint64_t> json_unsigned(const Json* value);

// Equality of two values in depth: objects by member name whatever their
// order, arrays element by element, two numbers by `numbers` (each reader
// has its own rule: by kind and value, or by value alone), everything else
// by type and value.
bool json_equal_with(const Json& a, const Json& b, bool (*numbers)(const Json&, const Json&));

// The JSON type name used in error messages ("a string", "an integer", "null", ...).
std::string json_type_name(const Json& v);

}  // namespace zorvik
