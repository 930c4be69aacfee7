// Stand-in for macOS nettop in the one form the agent uses:
//   nettop -P -L1 -x -J bytes_in,bytes_out -p <pid>
// It prints the CSV header ",bytes_in,bytes_out," and one line
// "<command>.<pid>,<in>,<out>," from the process's I/O counters in
// /proc/<pid>/io (bytes read as "in", bytes written as "out": Linux keeps no
// per-process network count, and a transfer program's traffic is most of its
// I/O). A process that is gone or not readable gives the header alone.
#include <cstdio>
#include <string>
#include <vector>

#include "common/host_facts.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: nettop -P -L1 -x -J bytes_in,bytes_out -p <pid>\n");
  return 1;
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> columns;
  std::string pid;
  bool per_process = false, raw = false, one_sample = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-P") {
      per_process = true;
    } else if (arg == "-x") {
      raw = true;
    } else if (arg == "-L1" || (arg == "-L" && i + 1 < argc && std::string(argv[i + 1]) == "1")) {
      one_sample = true;
      if (arg == "-L") ++i;
    } else if (arg == "-J" && i + 1 < argc) {
      columns = split_commas(argv[++i]);
    } else if (arg == "-p" && i + 1 < argc) {
      pid = argv[++i];
    } else {
      return usage();
    }
  }
  // Only one sample of whole-process counters in raw numbers is offered.
  if (!per_process || !raw || !one_sample || columns.empty() || !zorvik_standin::parse_u64(pid)) return usage();
  for (const auto& c : columns)
    if (c != "bytes_in" && c != "bytes_out") return usage();

  std::string header;
  for (const auto& c : columns) header += "," + c;
  std::printf("%s,\n", header.c_str());

  auto proc = zorvik_standin::host_file("/proc/" + pid);
  auto in = zorvik_standin::proc_field(proc / "io", "rchar");
  auto out = zorvik_standin::proc_field(proc / "io", "wchar");
  auto command = zorvik_standin::first_line(proc / "comm");
  if (!in || !out) return 0;
  // The name is the first field: a comma in it would shift the counters.
  std::string name = command.value_or("");
  for (char& ch : name)
    if (ch == ',') ch = '_';
  std::string line = name + "." + pid;
  for (const auto& c : columns) line += "," + (c == "bytes_in" ? *in : *out);
  std::printf("%s,\n", line.c_str());
  return 0;
}
