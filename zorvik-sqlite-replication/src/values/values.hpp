#pragma once
// Values between SQLite, JSON and plain text, as rows are read into batches
// and the cloud's rows are written back. A BLOB travels in JSON as
// {"$blob":"<lower-case hex>"}, the form the capture triggers write too.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zorvik::sqlite {
class Statement;
}

namespace zorvik::sqlite_replication {

struct SqlNull {
  friend bool operator==(const SqlNull&, const SqlNull&) = default;
};
// Bytes of a TEXT value (normally UTF-8).
struct SqlText {
  std::string bytes;
  friend bool operator==(const SqlText&, const SqlText&) = default;
};
struct SqlBlob {
  std::string bytes;
  friend bool operator==(const SqlBlob&, const SqlBlob&) = default;
};
// One SQLite value by storage class.
using SqlValue = std::variant<SqlNull, std::int64_t, double, SqlText, SqlBlob>;

// NULL as null, integers and finite reals as numbers (NaN and infinities as
// null), text as a string with malformed UTF-8 replaced by U+FFFD, a blob as
// {"$blob":"<hex>"}.
Json sqlite_value_to_json(const SqlValue& value);

// null as NULL, booleans as 1 and 0, integers that fit 64 bits as integers,
// larger unsigned ones and floating-point numbers as reals, strings as text,
// a lone "$blob" member holding hex text as that blob, any other array or
// object as its compact JSON text. A "$blob" object whose value is not an
// even number of hex digits is refused.
Result<SqlValue> json_to_sql_value(const Json& value);

// NULL as empty text, integers in decimal, reals as their shortest
// round-tripping digits without exponent ("NaN", "inf", "-inf"), text and
// blob bytes as UTF-8 with malformed sequences replaced by U+FFFD.
std::string sqlite_value_to_string(const SqlValue& value);

// Binds `value` to parameter `index` by its storage class.
Status bind_sql_value(sqlite::Statement& stmt, int index, const SqlValue& value);

// Column `column` of the statement's current row, by its storage class.
Result<SqlValue> read_sql_value(const sqlite::Statement& stmt, int column);

// `text` as a JSON string (in quotation marks), for names in error texts.
std::string quoted_text(std::string_view text);

}  // namespace zorvik::sqlite_replication
