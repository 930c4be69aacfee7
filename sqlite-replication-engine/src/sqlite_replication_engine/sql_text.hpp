#pragma once
// Names and texts written into SQL that the engine builds.

#include <string>
#include <string_view>

namespace zorvik::sqlite_replication_engine {

// "name" with every double quote doubled.
std::string quote_identifier(std::string_view name);
// 'text' with every single quote doubled.
std::string quote_literal(std::string_view text);

}  // namespace zorvik::sqlite_replication_engine
