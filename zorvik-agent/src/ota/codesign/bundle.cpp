#include "ota/codesign/bundle.hpp"
