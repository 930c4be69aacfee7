#pragma once
#include "loop/three/c.hpp"
