#include "node/service/dispatcher.hpp"
