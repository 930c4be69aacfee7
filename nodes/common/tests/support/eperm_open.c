// Preloaded into a test child: an open of a path at or below one of the
// folders listed (colon-separated) in ZORVIK_TEST_EPERM_PATHS fails with
// EPERM, the way the system answers an open that its privacy settings
// refuse. Every other open passes through unchanged.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*openat_fn)(int, const char*, int, ...);

static openat_fn real_openat(void) {
  static openat_fn fn;
  if (!fn) {
    void* sym = dlsym(RTLD_NEXT, "openat");
    memcpy(&fn, &sym, sizeof fn);
  }
  return fn;
}

// The absolute form of `path` taken relative to `dir`, into `out`; 0 when it
// cannot be told.
static int full_path(int dir, const char* path, char* out, size_t size) {
  char base[PATH_MAX];
  if (path[0] == '/') {
    base[0] = '\0';
  } else if (dir == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return 0;
    base[n] = '\0';
  }
  const char* rest = strcmp(path, ".") == 0 ? "" : path;
  int n;
  if (base[0] == '\0') {
    n = snprintf(out, size, "%s", rest);
  } else if (rest[0] == '\0') {
    n = snprintf(out, size, "%s", base);
  } else {
    n = snprintf(out, size, "%s%s%s", base, strcmp(base, "/") == 0 ? "" : "/", rest);
  }
  return n > 0 && (size_t)n < size;
}

static int denied(int dir, const char* path) {
  const char* list = getenv("ZORVIK_TEST_EPERM_PATHS");
  if (!list || !*list || !path) return 0;
  char full[2 * PATH_MAX];
  if (!full_path(dir, path, full, sizeof full)) return 0;
  size_t full_len = strlen(full);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ':');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len > 0 && full_len >= len && strncmp(full, p, len) == 0 && (full[len] == '\0' || full[len] == '/')) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

static int opened(int dir, const char* path, int flags, mode_t mode) {
  if (denied(dir, path)) {
    errno = EPERM;
    return -1;
  }
  return real_openat()(dir, path, flags, mode);
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, unsigned) : 0;
}

__attribute__((visibility("default"))) int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(dir, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(dir, path, flags, mode);
}

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(AT_FDCWD, path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return opened(AT_FDCWD, path, flags, mode);
}

// The checked forms that fortified builds call.
__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  return opened(AT_FDCWD, path, flags, 0);
}
__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  return opened(AT_FDCWD, path, flags, 0);
}
__attribute__((visibility("default"))) int __openat_2(int dir, const char* path, int flags) {
  return opened(dir, path, flags, 0);
}
__attribute__((visibility("default"))) int __openat64_2(int dir, const char* path, int flags) {
  return opened(dir, path, flags, 0);
}
