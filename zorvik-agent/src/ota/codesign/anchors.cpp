#include "ota/codesign/anchors.hpp"
