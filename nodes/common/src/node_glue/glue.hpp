#pragma once
// The five C exports of a node plug-in over buffers the caller owns:
//
//   uint32_t node_abi_version(void)
//   int32_t  node_domain(uint8_t* out, uint64_t capacity, uint64_t* out_len)
//   int32_t  node_capabilities(uint8_t* out, uint64_t capacity, uint64_t* out_len)
//   int32_t  node_health(uint8_t* out, uint64_t capacity, uint64_t* out_len)
//   int32_t  node_invoke(const char* op, const char* request,
//                        uint8_t* out, uint64_t capacity, uint64_t* out_len)
//
// Texts go out as UTF-8 without a terminating NUL, whole or not at all, with
// their exact byte length stored through `out_len`; the plug-in allocates
// nothing the caller frees and keeps no buffer after returning. No C++
// exception leaves an export. A plug-in stamps the exports for its node type
// with NODE_GLUE_EXPORTS at namespace scope in one source file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "node_abi/records.hpp"
#include "node_glue/node.hpp"

namespace node_glue {

// The capacity and length type of the exports (pointer-sized, unsigned).
using Size = std::uint64_t;
static_assert(sizeof(Size) == sizeof(void*));

// What the exports return besides 0 and, for node_invoke, the outcome's code.
namespace code {
inline constexpr std::int32_t kOk = 0;
// The buffer is missing or smaller than the text; the length was stored.
inline constexpr std::int32_t kShortBuffer = -1;
// The node's capabilities or invoke produced no record or outcome.
inline constexpr std::int32_t kNodeFailed = -2;
// node_invoke's op name or request text is not UTF-8.
inline constexpr std::int32_t kNotUtf8 = -3;
// A required pointer is missing.
inline constexpr std::int32_t kMissingPointer = -4;
// A record could not be written as JSON text.
inline constexpr std::int32_t kEncodeFailed = -5;
}  // namespace code

// Gives `text` to the caller: without a length pointer -4 and nothing
// stored; otherwise the byte length is stored, and without a buffer or with
// a capacity below the length -1 with the buffer untouched; otherwise the
// bytes are copied (no terminator) and `success` is returned.
std::int32_t hand_over(std::string_view text, std::int32_t success, std::uint8_t* out, Size capacity,
                       Size* out_len) noexcept;

// The compact JSON of a record, or none when it cannot be written (the text
// would not be UTF-8, or writing failed).
std::optional<std::string> encode(const node_abi::Capabilities& capabilities) noexcept;
std::optional<std::string> encode(const node_abi::Health& health) noexcept;

// node_domain: the domain's bytes.
std::int32_t domain(std::string_view domain, std::uint8_t* out, Size capacity, Size* out_len) noexcept;

// node_capabilities: the node's record (-2 when it gives none), encoded (-5
// when that fails), then handed over.
std::int32_t capabilities(const node_abi::Node& node, std::uint8_t* out, Size capacity, Size* out_len) noexcept;

// node_health: the record of a fixed status and detail, encoded (-5 when that
// fails), then handed over.
std::int32_t health(node_abi::HealthStatus status, std::string_view detail, std::uint8_t* out, Size capacity,
                    Size* out_len) noexcept;

// node_invoke's checks before anything runs: -4 for a missing op or request
// pointer, -3 for either text not UTF-8; none when both may be passed on.
std::optional<std::int32_t> refuse_invoke_texts(const char* op, const char* request) noexcept;

// node_invoke: the checks above, then the node's invoke (-2 when it gives no
// outcome). The outcome is final from then on: a missing length pointer (-4)
// or a short buffer (-1) loses its message, not its effect. Otherwise the
// message is copied and the outcome's code returned.
std::int32_t invoke(const node_abi::Node& node, const char* op, const char* request, std::uint8_t* out, Size capacity,
                    Size* out_len) noexcept;

// A plug-in's operation list: one Op per name in `names` (advertised order),
// idempotent when the name is in `idempotent`, no cadence, and as input
// schema the member of that name of `schema_document` (a JSON object; null
// when it has none). The document is parsed afresh for every call; one that
// does not parse as an object is an error.
zorvik::Result<std::vector<node_abi::Op>> build_ops(std::span<const std::string_view> names,
                                                    std::span<const std::string_view> idempotent,
                                                    std::string_view schema_document);

// The domain of a plug-in that carries this glue and the detail of its
// health, which is always healthy.
struct PluginTexts {
  std::string_view domain;
  std::string_view health_detail;
};

inline constexpr PluginTexts kShell{
    "lumbra-shell", "Execution requires a separate local opt-in and fresh signed request. No administrator access."};
inline constexpr PluginTexts kAgents{
    "lumbra-agents", "Tasks need a separate local opt-in and a fresh signed request. No administrator access."};
inline constexpr PluginTexts kShare{"lumbra-share",
                                    "Sharing needs Files on and a fresh signed request. No administrator access."};
inline constexpr PluginTexts kGui{
    "lumbra-gui", "Needs Zorvik Lumbra running. Windows and the screen are off until chosen on this computer."};
inline constexpr PluginTexts kRtc{"lumbra-rtc",
                                  "Needs a runtime that can stream and a screen share started on this computer. "
                                  "Camera and microphone are never used."};
inline constexpr PluginTexts kBrowser{
    "lumbra-browser", "Chrome requires the local adapter, explicit profile/tab sharing and separate client consent."};

// The exports that need a node: a fresh NodeT for each call, and -2 when
// making it throws.
template <class NodeT>
struct Exports {
  static std::int32_t capabilities(std::uint8_t* out, Size capacity, Size* out_len) noexcept {
    try {
      const NodeT node{};
      return node_glue::capabilities(node, out, capacity, out_len);
    } catch (...) {
      return code::kNodeFailed;
    }
  }

  static std::int32_t invoke(const char* op, const char* request, std::uint8_t* out, Size capacity,
                             Size* out_len) noexcept {
    if (auto refused = refuse_invoke_texts(op, request)) return *refused;
    try {
      const NodeT node{};
      return node_glue::invoke(node, op, request, out, capacity, out_len);
    } catch (...) {
      return code::kNodeFailed;
    }
  }
};

}  // namespace node_glue

// Marks a C export of a plug-in: visible from the library whatever the
// default visibility of the build.
#define NODE_GLUE_EXPORT extern "C" __attribute__((visibility("default")))

// The five exports of a plug-in whose node type is NodeType and whose domain
// and health detail are the node_glue::PluginTexts `texts`.
#define NODE_GLUE_EXPORTS(NodeType, texts)                                                                        \
  NODE_GLUE_EXPORT std::uint32_t node_abi_version() {                                                             \
    return ::node_abi::kAbiVersion;                                                                               \
  }                                                                                                               \
  NODE_GLUE_EXPORT std::int32_t node_domain(std::uint8_t* out, ::node_glue::Size capacity,                        \
                                            ::node_glue::Size* out_len) {                                         \
    return ::node_glue::domain((texts).domain, out, capacity, out_len);                                           \
  }                                                                                                               \
  NODE_GLUE_EXPORT std::int32_t node_capabilities(std::uint8_t* out, ::node_glue::Size capacity,                  \
                                                  ::node_glue::Size* out_len) {                                   \
    return ::node_glue::Exports<NodeType>::capabilities(out, capacity, out_len);                                  \
  }                                                                                                               \
  NODE_GLUE_EXPORT std::int32_t node_health(std::uint8_t* out, ::node_glue::Size capacity,                        \
                                            ::node_glue::Size* out_len) {                                         \
    return ::node_glue::health(::node_abi::HealthStatus::healthy, (texts).health_detail, out, capacity, out_len); \
  }                                                                                                               \
  NODE_GLUE_EXPORT std::int32_t node_invoke(const char* op, const char* request, std::uint8_t* out,               \
                                            ::node_glue::Size capacity, ::node_glue::Size* out_len) {             \
    return ::node_glue::Exports<NodeType>::invoke(op, request, out, capacity, out_len);                           \
  }                                                                                                               \
  static_assert(true, "")
