// The one place that may lock files.
int take(int fd) { return ::flock(fd, 2); }
