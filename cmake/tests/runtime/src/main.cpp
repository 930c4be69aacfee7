// Uses the C++ runtime, so that each program needs one.
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string name = argc > 0 ? argv[0] : "";
  std::cout << name.substr(name.rfind('/') + 1) << " runs\n";
  return 0;
}
