#include "ota/codesign/gate.hpp"
