// zorvik-codesign-sign --key <private.pem> <path>...
// Signs each bundle (a folder) or single file with the Ed25519 private key in
// the PEM file, in the format the codesign stand-in verifies; an earlier
// signature is replaced. Built only with the tests, which sign their
// bundles and programs with the build tree's test keys.
// Exit status: 0 when every path was signed, 1 when one failed (the others
// are still signed), 64 for a usage error.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/code_signature.hpp"

namespace {

int usage() {
  std::fputs("usage: zorvik-codesign-sign --key <private.pem> <path>...\n", stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--key" && i + 1 < argc && key.empty()) {
      key = argv[++i];
    } else if (!arg.empty() && arg.front() == '-') {
      return usage();
    } else {
      paths.emplace_back(arg);
    }
  }
  if (key.empty() || paths.empty()) return usage();
  int status = 0;
  for (const auto& path : paths) {
    auto signed_ = zorvik_standin::codesign::sign(path, key);
    if (!signed_) {
      std::fprintf(stderr, "zorvik-codesign-sign: %s: %s\n", path.c_str(), signed_.error().render().c_str());
      status = 1;
    }
  }
  return status;
}
