#include "ota/codesign/trust_list.hpp"
