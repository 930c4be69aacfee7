// One unpacking of an app archive by the helper's reader, for
// app_zip_extract.sh: `app_zip_extract <archive> <empty folder>`.

#include <cstdio>
#include <exception>

#include "support/app_zip.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: app_zip_extract <archive> <empty folder>\n");
    return 2;
  }
  try {
    zorvik::lumbra::extractLumbraApp(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "app_zip_extract: %s\n", e.what());
    return 1;
  }
  return 0;
}
