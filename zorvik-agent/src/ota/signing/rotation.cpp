#include "ota/signing/rotation.hpp"
