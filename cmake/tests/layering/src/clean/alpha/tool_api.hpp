#pragma once
#include "clean/beta/tool.hpp"
