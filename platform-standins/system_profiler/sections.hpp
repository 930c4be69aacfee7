#pragma once
// The data types this stand-in reports, built from the Linux machine's facts.

#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace zorvik_standin::profiler {

// The JSON array of `type` (SPHardwareDataType, SPUSBDataType, ...): one
// element per item the machine has, empty when it has none. None for a type
// this stand-in does not know.
std::optional<zorvik::OrderedJson> json_section(std::string_view type);

// The text report of a type, as printed without -json; empty when the type
// has no text form here or the machine has nothing of it.
std::string text_section(std::string_view type);

}  // namespace zorvik_standin::profiler
