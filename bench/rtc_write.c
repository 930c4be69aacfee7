/* The floor of rtc_write_bench: the same replacement with the C library
 * alone: exclusive create (0600, no link followed), write, fsync, rename
 * over the target, then the folder opened and synced. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int rtc_write_floor(const char* dir, const char* target, const char* bytes, size_t size, unsigned long n) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s/.rtc-floor-%lu", dir, n);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (write(fd, bytes, size) != (ssize_t)size || fsync(fd) != 0 || rename(tmp, target) != 0) {
    close(fd);
    unlink(tmp);
    return -1;
  }
  close(fd);
  int d = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) return -1;
  int rc = fsync(d);
  close(d);
  return rc;
}
