#pragma once

namespace lumbra_files {}  // namespace lumbra_files
