#include "rtc_join/payload.hpp"
