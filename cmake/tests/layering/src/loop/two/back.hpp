#pragma once
#include "loop/one/a.hpp"
