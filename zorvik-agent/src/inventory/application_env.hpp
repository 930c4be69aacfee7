#pragma once
// How collectors read their ZORVIK_ settings. An unmanaged agent reads its
// process environment; a managed one answers only from the installed managed
// inventory settings, so a variable in the agent's environment cannot change
// what a managed device collects.

#include <optional>
#include <string>
#include <string_view>

namespace zorvik_agent::inventory {

// The setting's text, or none when it is not present.
std::optional<std::string> application_env(std::string_view name);

}  // namespace zorvik_agent::inventory
