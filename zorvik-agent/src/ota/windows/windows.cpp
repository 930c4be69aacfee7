#include "ota/windows/windows.hpp"
