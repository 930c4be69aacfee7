// Stand-in for macOS sw_vers, answering from /etc/os-release.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> os_release() {
  std::map<std::string, std::string> out;
  std::ifstream in("/etc/os-release");
  if (!in) in.open("/usr/lib/os-release");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out[line.substr(0, eq)] = value;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto facts = os_release();
  std::string name = facts.count("NAME") ? facts["NAME"] : "Linux";
  std::string version = facts.count("VERSION_ID") ? facts["VERSION_ID"] : "";
  std::string build = facts.count("BUILD_ID") ? facts["BUILD_ID"] : "";
  if (argc == 1) {
    std::printf("ProductName:\t%s\nProductVersion:\t%s\nBuildVersion:\t%s\n", name.c_str(), version.c_str(),
                build.c_str());
    return 0;
  }
  std::string opt = argv[1];
  if (argc == 2 && opt == "-productName") {
    std::printf("%s\n", name.c_str());
  } else if (argc == 2 && opt == "-productVersion") {
    if (version.empty()) {
      std::fprintf(stderr, "sw_vers: no VERSION_ID in os-release\n");
      return 1;
    }
    std::printf("%s\n", version.c_str());
  } else if (argc == 2 && opt == "-buildVersion") {
    std::printf("%s\n", build.c_str());
  } else {
    std::fprintf(stderr, "usage: sw_vers [-productName|-productVersion|-buildVersion]\n");
    return 1;
  }
  return 0;
}
