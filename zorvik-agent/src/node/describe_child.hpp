#pragma once
// `zorvik-agent __node-introspect --path <library> [--sha256 <hex>]`: the
// short-lived child that tells the agent what a plug-in file is before it is
// registered (ABI version, domain, capabilities, health), and the parent's
// side, which runs that child under a time limit and reads its one line.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "node/plugin_loader.hpp"

namespace zorvik_agent::node {

// The child's whole run; `arguments` follow the role word. Reads the
// arguments in pairs ("--path", "--sha256"; a later pair replaces an
// earlier one, a name without a value clears it), checks the file's digest
// when one is given, loads the library and prints one introspection line.
// Any error prints nothing on standard output.
zorvik::Status run_introspect_child(const std::vector<std::string>& arguments);

// {"abi_version":…,"domain":…,"capabilities":…,"health":…} as compact JSON
// and a line feed; objects inside capabilities and health in key order.
std::string introspection_line(const Introspection& introspection);

// The line as the parent reads it: all four members required, capabilities
// and health any JSON.
zorvik::Result<Introspection> read_introspection(std::string_view text);

// How long the parent lets an introspection child run.
inline constexpr std::chrono::seconds kIntrospectLimit{60};

// Runs `executable __node-introspect --path <library> [--sha256 <digest>]`
// through the child runner and reads its line. Errors: "spawn
// __node-introspect child" (the runner's text as cause), the runner's own
// text for a child it had to give up on (the time limit among them),
// "introspection child exited {status}: {stderr}", "parse introspection
// JSON" (the reading error as cause).
zorvik::Result<Introspection> introspect_in_child(const std::filesystem::path& executable,
                                                  const std::filesystem::path& library,
                                                  const std::optional<std::string>& sha256,
                                                  std::chrono::nanoseconds limit = kIntrospectLimit);

}  // namespace zorvik_agent::node
