#pragma once
// liblumbra_gui: the screen host's window and screen tools, reached over the
// GUI socket nodes/lumbra-gui/g.sock. The plug-in itself touches no window:
// it checks the request, negotiates the contract version with older screen
// hosts before sending what they cannot serve, completes their status
// answers, and answers get_status with a screen-off status from the read
// policy when the screen host cannot be reached.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "local_socket/local_socket.hpp"
#include "node_glue/node.hpp"

namespace lumbra_gui {

inline constexpr std::string_view kDomain = "lumbra-gui";
inline constexpr std::string_view kVersion = "1.3.0";

// The contract versions a screen host may serve.
inline constexpr std::string_view kContract12 = "1.2.0";
inline constexpr std::string_view kContract13 = "1.3.0";

// The longest success message handed back from an operation, in bytes.
inline constexpr std::size_t kResultCap = 120000;

// The operation document, with the build's verification key (generated).
std::string_view operation_document();

class LumbraGUI final : public node_abi::Node {
 public:
  zorvik::Result<node_abi::Capabilities> capabilities() const override;
  zorvik::Result<node_abi::Outcome> invoke(std::string_view op, std::string_view params) const override;
};

// One exchange with the screen host: its answer, or the failure text.
using Answer = std::expected<local_socket::Outcome, std::string>;

Answer submit(const std::filesystem::path& root, std::string_view op, const zorvik::Json& params);

// `screen_status` for `contract` with a copy of `params` (an object) whose
// `contract` is set to it. None when the screen host does not serve that
// contract (it answers 4 with "GUI status arguments invalid." or "Unknown GUI
// operation."); any other answer or failure as it came.
std::optional<Answer> asked(const std::filesystem::path& root, std::string_view contract, const zorvik::Json& params);

// A status answer as a JSON object, or the failure "GUI status invalid.".
std::expected<zorvik::Json, std::string> parsed(std::string_view text);

// Writes the screen part into a status object with its screen-off values,
// replacing what is there: `version` "1.3.0", `screen_enabled`,
// `screen_in_use`, `share_active` and `share_control` false, `share_source`
// empty, `share_expires_at` 0.
void no_screen(zorvik::Json& status);

}  // namespace lumbra_gui
