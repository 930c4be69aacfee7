// Stand-in for macOS system_profiler: the hardware overview (SPHardwareDataType)
// from the machine's DMI data, /proc/cpuinfo and /proc/meminfo. Facts that
// cannot be read are left out, as the real tool leaves out what it lacks.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

std::string trimmed(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::optional<std::string> first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  line = trimmed(line);
  if (line.empty()) return std::nullopt;
  return line;
}

// Value of the first "key<spaces>: value" line of a /proc file.
std::optional<std::string> proc_field(const char* path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trimmed(line.substr(0, colon)) == key) return trimmed(line.substr(colon + 1));
  }
  return std::nullopt;
}

void hardware() {
  std::printf("Hardware:\n\n    Hardware Overview:\n\n");
  if (auto model = first_line("/sys/class/dmi/id/product_name")) std::printf("      Model Name: %s\n", model->c_str());
  auto cpu = proc_field("/proc/cpuinfo", "model name");
  if (!cpu) cpu = proc_field("/proc/cpuinfo", "Hardware");
  if (cpu) std::printf("      Processor Name: %s\n", cpu->c_str());
  if (auto mem = proc_field("/proc/meminfo", "MemTotal")) {
    unsigned long long kib = std::strtoull(mem->c_str(), nullptr, 10);
    unsigned long long gib = (kib + 512 * 1024) / (1024 * 1024);
    std::printf("      Memory: %llu GB\n", gib);
  }
  if (auto serial = first_line("/sys/class/dmi/id/product_serial")) {
    std::printf("      Serial Number: %s\n", serial->c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "SPHardwareDataType") hardware();
  }
  return 0;
}
