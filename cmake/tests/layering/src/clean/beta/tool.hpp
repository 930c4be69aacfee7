#pragma once
#include "clean/alpha/alpha.hpp"
