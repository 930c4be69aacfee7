#include "ota/manifest/parse.hpp"
