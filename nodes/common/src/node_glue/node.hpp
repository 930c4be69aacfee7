#pragma once
// The interface a plug-in's node type implements; the export glue
// (node_glue/glue.hpp) maps the plug-in's C exports onto it.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "node_abi/records.hpp"

namespace node_abi {

// What one operation produced: the plug-in's return code (0 for success,
// positive for refusals and errors) and its message (the result's compact
// JSON for 0, one sentence otherwise).
struct Outcome {
  std::int32_t code = 0;
  std::string message;

  bool operator==(const Outcome&) const = default;
};

// A plug-in's node. The glue makes one value for each export call and drops
// it before returning, so an implementation keeps nothing between calls.
// An error result or an exception from either operation is a failure to
// produce a record or outcome; the host sees it as -2.
class Node {
 public:
  virtual ~Node() = default;

  // The operations offered, with their input schemas.
  virtual zorvik::Result<Capabilities> capabilities() const = 0;

  // Runs one operation: the op name and the request JSON text, both UTF-8.
  virtual zorvik::Result<Outcome> invoke(std::string_view op, std::string_view request) const = 0;
};

}  // namespace node_abi
