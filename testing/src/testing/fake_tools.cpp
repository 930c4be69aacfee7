#include "testing/fake_tools.hpp"

#include "platform/linux/host_tools.hpp"

namespace zorvik::testing {

FakeTools::FakeTools() {
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(dir_.path());
}
FakeTools::~FakeTools() {
  zorvik_core::platform::host_tools::set_stand_in_dir_for_test(std::nullopt);
}

void FakeTools::add(const std::string& name, const std::string& body) {
  auto p = dir_.write(name, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, static_cast<fs::perms>(0755));
}

}  // namespace zorvik::testing
