#pragma once
// The system's permissions as a test sets them, counting the prompts asked.

#include <atomic>

#include "platform/privacy_permissions.hpp"

namespace zorvik::desktop::testing {

class FakePermissions final : public zorvik_core::platform::PrivacyPermissions {
 public:
  std::atomic<bool> screen{false};
  std::atomic<bool> accessibility{false};
  std::atomic<int> screen_requests{0};
  std::atomic<int> accessibility_prompts{0};

  bool screen_capture_preflight() override { return screen; }
  bool screen_capture_request() override {
    ++screen_requests;
    return screen;
  }
  bool accessibility_trusted() override { return accessibility; }
  bool accessibility_trusted_with_prompt(bool prompt) override {
    if (prompt) ++accessibility_prompts;
    return accessibility;
  }
  zorvik_core::platform::DiskAccess full_disk_access() override { return zorvik_core::platform::DiskAccess::Unknown; }
};

}  // namespace zorvik::desktop::testing
