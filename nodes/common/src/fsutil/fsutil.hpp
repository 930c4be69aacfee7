#pragma once

namespace fsutil {}  // namespace fsutil
