#pragma once
// What the software collector tests share: property-list texts, fake tools
// that log their arguments, and a folder of fake programs first on PATH.

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "testing/env.hpp"
#include "testing/fake_tools.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::testing {

namespace fs = std::filesystem;

// An XML property list whose top value is a dictionary of strings.
inline std::string xml_plist(const std::map<std::string, std::string>& entries) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : entries) s += "\t<key>" + k + "</key>\n\t<string>" + v + "</string>\n";
  return s + "</dict>\n</plist>\n";
}
inline const std::string kXmlArrayPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><string>x</string></array></plist>\n";

// Binary property lists: {"pkg-version": "2.0.1", "pkgid": "com.example.bin"} and
// {"CFBundleIdentifier": "org.example.Binary", "CFBundleShortVersionString": "3.1"}.
inline std::string binary_pkg_info() {
  return zorvik::testing::must(zorvik::hex_decode(
      "62706c6973743030d2010203045b706b672d76657273696f6e55706b67696455322e302e315f100f636f6d2e6578616d706c652e62696e"
      "080d191f250000000000000101000000000000000500000000000000000000000000000037"));
}
inline std::string binary_bundle_info() {
  return zorvik::testing::must(zorvik::hex_decode(
      "62706c6973743030d2010203045f1012434642756e646c654964656e7469666965725f101a434642756e646c6553686f727456657273"
      "696f6e537472696e675f10126f72672e6578616d706c652e42696e61727953332e31080d223f540000000000000101000000000000000500"
      "000000000000000000000000000058"));
}

// The lines a fake tool appended to its argument log (none when it never ran).
inline std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Puts `dir` first on PATH (the fake `brew` lives there) while `env` lives.
inline void put_first_on_path(zorvik::testing::ScopedEnv& env, const fs::path& dir) {
  const char* old = std::getenv("PATH");
  env.set("PATH", dir.string() + ":" + (old ? old : "/usr/bin:/bin"));
}

}  // namespace zorvik_agent::testing
