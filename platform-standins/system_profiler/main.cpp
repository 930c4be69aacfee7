// Stand-in for macOS system_profiler, answering from the Linux machine's
// facts (DMI, /proc, /sys, /dev/disk).
//   system_profiler <type>...        the text report (hardware overview, cameras)
//   system_profiler -json <type>...  one JSON document {"<type>": [...], ...}
// Facts the machine lacks are left out, and a type it has nothing of is an
// empty array, as the real tool leaves out what it lacks. Types it does not
// know are left out of the document.
#include <cstdio>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "system_profiler/sections.hpp"

int main(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> types;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-json") {
      json = true;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "usage: system_profiler [-json] <data type>...\n");
      return 1;
    } else {
      types.push_back(arg);
    }
  }
  if (!json) {
    for (const auto& type : types) std::fputs(zorvik_standin::profiler::text_section(type).c_str(), stdout);
    return 0;
  }
  zorvik::OrderedJson doc = zorvik::OrderedJson::object();
  for (const auto& type : types) {
    if (doc.contains(type)) continue;
    if (auto section = zorvik_standin::profiler::json_section(type)) doc[type] = std::move(*section);
  }
  // Bytes that are not UTF-8 (a device's descriptor text) become U+FFFD.
  auto text = doc.dump(2, ' ', false, zorvik::OrderedJson::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
  return 0;
}
