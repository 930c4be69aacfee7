#pragma once
// The one line a node child prints for its parent: a code and a message,
// either the plug-in's own or one of the host's codes (node_abi::return_code).

#include <cstdint>
#include <string>

namespace zorvik_agent::node {

struct ChildOutcome {
  std::int32_t return_code = 0;
  std::string return_message;

  bool operator==(const ChildOutcome&) const = default;
};

// {"return_code":…,"return_message":…} as compact JSON and a line feed.
std::string child_outcome_line(const ChildOutcome& outcome);

// Keeps the child's standard output for its one line: the line's channel
// moves to a descriptor of its own, and standard output becomes a copy of
// standard error, so that whatever a plug-in prints goes with the child's
// log lines (which the parent logs) and cannot corrupt the line. Called
// once, before any plug-in is loaded.
void reserve_child_line_output();

// Writes a child's line to its channel (standard output unless reserved).
void print_child_line(const std::string& line);

}  // namespace zorvik_agent::node
