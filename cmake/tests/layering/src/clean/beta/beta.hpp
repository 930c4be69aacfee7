#pragma once
#include "../gamma/gamma.hpp"
