/* The floor of privacy_permissions_bench: the grants file opened, read and
 * closed with the C library alone. */
#include <fcntl.h>
#include <unistd.h>

long grants_read(const char* path) {
  char buf[4096];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long n = (long)read(fd, buf, sizeof buf);
  close(fd);
  return n;
}
