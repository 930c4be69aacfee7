// Stand-in for macOS spctl. "--assess --type execute <path>" accepts a path
// whose code signature verifies (as codesign --verify --deep --strict) with a
// "Developer ID Application" authority, and rejects it otherwise (status 3,
// as the real tool). This system has no other code-assessment policy, so
// every other question fails.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/code_signature.hpp"
#include "common/inspection_facts.hpp"

namespace cs = zorvik_standin::codesign;

namespace {

int assess(const char* path) {
  auto verified = cs::verify(path, cs::build_trust());
  if (!verified) {
    std::fprintf(stderr, "%s: rejected (%s)\n", path, verified.error().message().c_str());
    return 3;
  }
  if (!cs::is_developer_id_application(verified->signer.authority)) {
    std::fprintf(stderr, "%s: rejected (signed by \"%s\", not a Developer ID Application)\n", path,
                 verified->signer.authority.c_str());
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--assess" && std::string_view(argv[2]) == "--type" &&
      std::string_view(argv[3]) == "execute")
    return assess(argv[4]);
  return zorvik_standin::unavailable("spctl", "no code assessment policy on this system");
}
