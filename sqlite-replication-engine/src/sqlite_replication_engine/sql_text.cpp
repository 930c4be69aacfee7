#include "sqlite_replication_engine/sql_text.hpp"

namespace zorvik::sqlite_replication_engine {
namespace {

std::string wrap(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  return wrap(name, '"');
}
std::string quote_literal(std::string_view text) {
  return wrap(text, '\'');
}

}  // namespace zorvik::sqlite_replication_engine
