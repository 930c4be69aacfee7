#pragma once
// `zorvik-agent __node-health --domain <domain>`: the short-lived child that
// asks one installed plug-in for its health. It looks the domain up in
// data/registry.db, checks the installed plug-in, loads it and prints one
// line: {"Ok":{"health":{…}}} or {"Err":{"code":…,"message":…}}.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "node/child_outcome.hpp"
#include "node_abi/records.hpp"

namespace zorvik_agent::node {

// What the health child prints: the plug-in's health, or a code and a
// message (the host's codes, or the installed-node check's refusal).
using HealthChildOutcome = std::variant<node_abi::Health, ChildOutcome>;

// The child's whole run; `arguments` follow the role word. Success once the
// line is printed, whichever outcome it holds; an error (nothing printed)
// only for a bad command line: "unknown __node-health arg: {argument}",
// "__node-health requires --domain".
zorvik::Status run_health_child(const std::vector<std::string>& arguments);

// The outcome for `domain` under the agent root `root`.
HealthChildOutcome health_outcome(std::string_view domain, const std::filesystem::path& root);

// The outcome as compact JSON and a line feed.
std::string health_outcome_line(const HealthChildOutcome& outcome);

// Reads a line: an object with exactly one member, "Ok" or "Err"; members a
// variant does not name are ignored, a missing or repeated one is an error.
zorvik::Result<HealthChildOutcome> read_health_outcome(std::string_view text);

}  // namespace zorvik_agent::node
