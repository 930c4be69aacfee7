#include "fsutil/fsutil.hpp"
