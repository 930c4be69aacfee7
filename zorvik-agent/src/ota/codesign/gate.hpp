#pragma once
// Holding back work that needs a fresh trust list until one arrives.

namespace zorvik_agent::ota::codesign::gate {}  // namespace zorvik_agent::ota::codesign::gate
