#pragma once
#include "base/base.hpp"
#include "clean/alpha/alpha.hpp"
