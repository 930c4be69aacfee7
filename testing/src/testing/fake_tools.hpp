#pragma once
// A folder of fake system tools written as shell scripts, used in place of
// the stand-in tools folder for the lifetime of the object.

#include <string>

#include "testing/env.hpp"

namespace zorvik::testing {

class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;
  // Writes an executable script `name` running `body`.
  void add(const std::string& name, const std::string& body);
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace zorvik::testing
