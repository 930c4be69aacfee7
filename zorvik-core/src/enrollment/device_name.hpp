#pragma once
// The device-name placeholder of topic templates.

#include <string>
#include <string_view>

namespace zorvik_core::enrollment {

// Replaces every "{{ ZORVIK_DEVICE_NAME }}" (inner text trimmed) by the device
// name; other double-brace text is kept. A blank name leaves the template as is.
std::string substitute_device_name(std::string_view tmpl, std::string_view device_name);

}  // namespace zorvik_core::enrollment
