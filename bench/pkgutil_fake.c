/* A fake pkgutil for pkgutil_collect.sh: "--pkgs" lists PKGUTIL_FAKE_COUNT
   (default 500) receipts, "--pkg-info-plist <id>" prints that receipt as a
   small XML property list. A plain C program, so each run costs what an exec
   of /bin/true costs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--pkgs") == 0) {
    const char* env = getenv("PKGUTIL_FAKE_COUNT");
    int count = env ? atoi(env) : 500;
    for (int i = 0; i < count; ++i) printf("com.example.bench.pkg%04d\n", i);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "--pkg-info-plist") == 0) {
    printf(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>install-location</key>\n\t<string>/</string>\n"
        "\t<key>install-time</key>\n\t<integer>1700000000</integer>\n"
        "\t<key>pkg-version</key>\n\t<string>1.0.0</string>\n"
        "\t<key>pkgid</key>\n\t<string>%s</string>\n"
        "\t<key>volume</key>\n\t<string>/</string>\n"
        "</dict>\n</plist>\n",
        argv[2]);
    return 0;
  }
  fprintf(stderr, "pkgutil: unsupported arguments\n");
  return 1;
}
