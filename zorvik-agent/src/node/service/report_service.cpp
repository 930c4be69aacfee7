#include "node/service/report_service.hpp"
