#pragma once
// `zorvik-agent __invoke-node`: the short-lived child that runs one node
// invocation. It reads one InvokeCommand from standard input, places the
// host context under `_zorvik` in the parameters, looks the domain up in
// data/registry.db, checks the installed plug-in, loads it, calls node_invoke
// once and prints exactly one ChildOutcome line on standard output, which
// the plug-in does not share: what it prints goes to standard error.

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "node/child_outcome.hpp"
#include "node_abi/records.hpp"

namespace zorvik_agent::node {

// The whole child. Success whatever the outcome's code; an error (standard
// input unreadable, not one InvokeCommand) prints nothing on standard output
// and leaves the caller to report it.
zorvik::Status run_invoke_child();

// Sets the host context as `_zorvik` of the command's parameters (null
// parameters become an object first; a caller's own `_zorvik` is replaced),
// or leaves parameters that are not an object alone. Logs the warnings.
void merge_host_context(node_abi::InvokeCommand& command);

// The outcome of one command whose parameters hold the host context, under
// the agent root `root`: the host's refusals in the order they are checked,
// else the plug-in's own answer.
ChildOutcome invoke_outcome(const node_abi::InvokeCommand& command, const std::filesystem::path& root);

}  // namespace zorvik_agent::node
