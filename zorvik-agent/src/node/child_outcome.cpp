#include "node/child_outcome.hpp"

#include <cstdio>

#include "common/json_record.hpp"

namespace zorvik_agent::node {

std::string child_outcome_line(const ChildOutcome& outcome) {
  zorvik::JsonWriter w;
  w.begin_object().member("return_code", outcome.return_code).member("return_message", outcome.return_message);
  w.end_object();
  return w.take() + "\n";
}

void print_child_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zorvik_agent::node
