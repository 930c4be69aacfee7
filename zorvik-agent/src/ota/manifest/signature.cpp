#include "ota/manifest/signature.hpp"
