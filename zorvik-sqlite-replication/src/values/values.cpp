#include "values/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <sqlite3.h>

#include "common/json_string.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"

namespace zorvik::sqlite_replication {
namespace {

constexpr std::string_view kBlobKey = "$blob";

std::string real_to_string(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation of the largest double needs 309 digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

}  // namespace

Json sqlite_value_to_json(const SqlValue& value) {
  struct Visit {
    Json operator()(const SqlNull&) const { return nullptr; }
    Json operator()(std::int64_t v) const { return v; }
    Json operator()(double v) const { return std::isfinite(v) ? Json(v) : Json(nullptr); }
    Json operator()(const SqlText& t) const { return lossy_utf8(t.bytes); }
    Json operator()(const SqlBlob& b) const { return Json{{std::string(kBlobKey), hex_lower(b.bytes)}}; }
  };
  return std::visit(Visit{}, value);
}

Result<SqlValue> json_to_sql_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return SqlValue(SqlNull{});
    case Json::value_t::boolean:
      return SqlValue(std::int64_t{value.get<bool>() ? 1 : 0});
    case Json::value_t::number_integer:
      return SqlValue(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return SqlValue(static_cast<std::int64_t>(u));
      }
      return SqlValue(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return SqlValue(value.get<double>());
    case Json::value_t::string:
      return SqlValue(SqlText{value.get<std::string>()});
    case Json::value_t::object:
      if (value.size() == 1 && value.contains(kBlobKey)) {
        const Json& hex = value.at(kBlobKey);
        if (!hex.is_string()) return fail("a \"$blob\" value must be hex text");
        auto bytes = hex_decode(hex.get_ref<const std::string&>());
        if (!bytes) return fail(std::move(bytes.error()).context("a \"$blob\" value must be hex text"));
        return SqlValue(SqlBlob{std::move(*bytes)});
      }
      [[fallthrough]];
    case Json::value_t::array:
    case Json::value_t::binary:
      return SqlValue(SqlText{value.dump(-1, ' ', false, Json::error_handler_t::replace)});
  }
  return SqlValue(SqlNull{});
}

std::string sqlite_value_to_string(const SqlValue& value) {
  struct Visit {
    std::string operator()(const SqlNull&) const { return {}; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return real_to_string(v); }
    std::string operator()(const SqlText& t) const { return lossy_utf8(t.bytes); }
    std::string operator()(const SqlBlob& b) const { return lossy_utf8(b.bytes); }
  };
  return std::visit(Visit{}, value);
}

Result<SqlValue> read_sql_value(const sqlite::Statement& stmt, int column) {
  switch (sqlite3_column_type(stmt.handle(), column)) {
    case SQLITE_NULL:
      return SqlValue{SqlNull{}};
    case SQLITE_INTEGER:
      return SqlValue{ZV_TRY(stmt.column<std::int64_t>(column))};
    case SQLITE_FLOAT:
      return SqlValue{ZV_TRY(stmt.column<double>(column))};
    case SQLITE_TEXT:
      return SqlValue{SqlText{ZV_TRY(stmt.column<std::string>(column))}};
    default:
      return SqlValue{SqlBlob{ZV_TRY(sqlite::column_blob(stmt, column))}};
  }
}

std::string quoted_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

Status bind_sql_value(sqlite::Statement& stmt, int index, const SqlValue& v) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SqlNull>) {
          return stmt.bind(index, nullptr);
        } else if constexpr (std::is_same_v<T, SqlText>) {
          return stmt.bind(index, std::string_view(x.bytes));
        } else if constexpr (std::is_same_v<T, SqlBlob>) {
          return stmt.bind(index, sqlite::BlobView{x.bytes});
        } else {
          return stmt.bind(index, x);
        }
      },
      v);
}

}  // namespace zorvik::sqlite_replication
