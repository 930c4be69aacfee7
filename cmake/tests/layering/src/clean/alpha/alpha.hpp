#pragma once
#include "base/base.hpp"
#include "clean/alpha/inner.hpp"
#include "clean/beta/beta.hpp"
