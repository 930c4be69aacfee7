#pragma once
#include "base/base.hpp"
#include "clean/gamma/linux/backend.hpp"
