#pragma once
// Reading results in tests.

#include <stdexcept>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace zorvik::testing {

// The value of a result that a test needs to go on; throws (failing the
// test with the error's text) otherwise.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().render());
  return std::move(*r);
}

// "" for success, else the error's own message (no causes): what a table of
// refusals compares.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace zorvik::testing
