#include "node/child_outcome.hpp"

#include "common/json_record.hpp"

namespace zorvik_agent::node {

std::string child_outcome_line(const ChildOutcome& outcome) {
  zorvik::JsonWriter w;
  w.begin_object().member("return_code", outcome.return_code).member("return_message", outcome.return_message);
  w.end_object();
  return w.take() + "\n";
}

}  // namespace zorvik_agent::node
