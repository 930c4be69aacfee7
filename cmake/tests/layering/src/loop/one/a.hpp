#pragma once
#include "loop/two/b.hpp"
