#include "ota/codesign/chain.hpp"
