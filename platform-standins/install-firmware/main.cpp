// Stand-in for the platform's in-place firmware install: the image at the
// given path is copied to <state>/firmware/image, which stands for the
// device's firmware.
#include <cstdio>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "platform/linux/standin_state.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 1 || args[0].empty()) {
    std::fprintf(stderr, "Usage: install-firmware IMAGE\n");
    return 2;
  }
  auto image = zorvik::read_file(args[0]);
  if (!image) {
    std::fprintf(stderr, "install-firmware: cannot read %s: %s\n", args[0].c_str(), image.error().render().c_str());
    return 1;
  }
  const auto dir = zorvik_core::platform::standins::state_dir() / "firmware";
  if (!zorvik_core::platform::standins::ensure_state_dir() || !zorvik::create_dirs(dir, 0700)) {
    std::fprintf(stderr, "install-firmware: cannot use the state folder\n");
    return 1;
  }
  if (auto written = zorvik::write_file_atomic(dir / "image", *image, 0600); !written) {
    std::fprintf(stderr, "install-firmware: %s\n", written.error().render().c_str());
    return 1;
  }
  return 0;
}
