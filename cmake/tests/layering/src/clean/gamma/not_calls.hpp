#pragma once
// A struct of the name and a longer name ending in it are no calls.
struct flock range;
int again_flock(int fd);
