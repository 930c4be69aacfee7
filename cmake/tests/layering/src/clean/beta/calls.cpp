// Locks a file itself, twice.
int take(int fd) { return ::flock(fd, 2) + flock (fd, 8); }
