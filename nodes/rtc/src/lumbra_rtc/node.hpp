#pragma once
// liblumbra_rtc: asks the screen host, over nodes/lumbra-rtc/r.sock, to
// start or stop a live stream of the screen and to report what is shared.
// Requests go out unchanged; the screen host checks the signed envelope,
// the local approval and the system permissions. When it cannot be reached,
// `get_status` answers from the read policy and the local sharing permit.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "local_socket/local_socket.hpp"
#include "node_abi/records.hpp"
#include "node_glue/node.hpp"

namespace lumbra_rtc {

inline constexpr std::string_view kDomain = "lumbra-rtc";
inline constexpr std::string_view kVersion = "1.1.0";
inline constexpr std::string_view kUpdate = "Update Zorvik Lumbra on this computer to use the screen.";

// The operation document, with the build's verification key (generated).
std::string_view operation_document();

// The exchange with the screen host over the RTC socket under `root`.
std::expected<local_socket::Outcome, std::string> submit(const std::filesystem::path& root, std::string_view op,
                                                         const zorvik::Json& params);

// An owner-only policy file with the enrolment policy texts.
std::expected<zorvik::Json, std::string> read(const std::filesystem::path& path);

// A real folder of mode 0700 owned by the effective user.
std::expected<void, std::string> directory(const std::filesystem::path& path);

// 36 characters, '-' at 8, 13, 18 and 23, hexadecimal digits of either case
// elsewhere.
bool uuid(std::string_view text);

// The status record with the nothing-shared values and these four.
zorvik::Json nothing_shared(std::string_view binding, bool app_ready, std::string_view generation,
                            std::string_view last_error);

// One invocation: the shared checks, then the stream operations or the
// status with its fallbacks.
local_socket::Outcome invoke(std::string_view op, std::string_view params);

class LumbraRTC final : public node_abi::Node {
 public:
  zorvik::Result<node_abi::Capabilities> capabilities() const override;
  zorvik::Result<node_abi::Outcome> invoke(std::string_view op, std::string_view params) const override;
};

}  // namespace lumbra_rtc
