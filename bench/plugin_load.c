/* The peer programs of plugin_load.sh: a C program with no C++ runtime of
   its own that loads the shared objects named on its command line, bound at
   once as the node host binds a plug-in, and exits. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!dlopen(argv[i], RTLD_NOW | RTLD_LOCAL)) {
      fprintf(stderr, "%s\n", dlerror());
      return 1;
    }
  }
  return 0;
}
