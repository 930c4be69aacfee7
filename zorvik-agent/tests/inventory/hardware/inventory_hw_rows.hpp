#pragma once
// Hardware rows as one line of text each, so tests compare whole rows:
// "kind|name|identifier|vendor|model|version|capacity|properties", "-" for
// an absent value, properties as compact JSON.

#include <string>
#include <vector>

#include "common/json.hpp"
#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::testing {

inline std::string row_line(const HardwareRow& r) {
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  return r.kind + "|" + r.name + "|" + r.identifier + "|" + opt(r.vendor) + "|" + opt(r.model) + "|" + opt(r.version) +
         "|" + (r.capacity ? std::to_string(*r.capacity) : std::string("-")) + "|" +
         (r.properties ? r.properties->dump() : std::string("-"));
}

inline std::vector<std::string> row_lines(const std::vector<HardwareRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(row_line(r));
  return out;
}

}  // namespace zorvik_agent::inventory::testing
