#include "screen_share/rtc_share_controller.hpp"
