#pragma once
// Loading a node plug-in and calling its five C exports. Every buffer handed
// to a plug-in is the host's: allocated zero-filled here, its capacity
// passed in, at most that many bytes read back, freed here. Nothing here
// runs inside the long-running agent; only the node children load plug-ins.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"

namespace zorvik_agent::node {

// The C signatures of the exports, as the host binds them.
using AbiVersionFn = std::uint32_t (*)();
using InvokeFn = std::int32_t (*)(const char* op, const char* request, std::uint8_t* out, std::uint64_t capacity,
                                  std::uint64_t* out_len);
// node_domain, node_capabilities, node_health.
using StringFn = std::int32_t (*)(std::uint8_t* out, std::uint64_t capacity, std::uint64_t* out_len);

// The one node ABI version this host loads.
inline constexpr std::uint32_t kNodeAbiVersion = 1;
// The buffer of the one node_invoke call.
inline constexpr std::uint64_t kInvokeBufferBytes = 1048576;
// The buffer of the first call of a string export.
inline constexpr std::uint64_t kStringBufferBytes = 4096;

// What a plug-in answered: its own code and its message.
struct PluginAnswer {
  std::int32_t code = 0;
  std::string message;
};

// A plug-in's file as read once: a sealed in-memory copy that no one can
// change any more, and the SHA-256 of its bytes. Checks and loading both
// use this copy, so the library that runs is the one whose digest was
// checked, whatever happens to the file afterwards.
class PluginImage {
 public:
  // Opens the regular file at `path` without following a symbolic link and
  // copies it. Errors: "open {path}" (with the OS reason; a link reads as
  // ELOOP), "{path} is not a regular file", "copy {path}".
  static zorvik::Result<PluginImage> read(const std::filesystem::path& path);

  // The file the copy was read from, for messages.
  const std::filesystem::path& source() const { return source_; }
  // Lower-case hex SHA-256 of the copied bytes.
  const std::string& sha256_hex() const { return sha256_hex_; }
  // What the loader opens: the copy's descriptor under /proc/self/fd.
  std::filesystem::path load_path() const;

 private:
  PluginImage() = default;
  std::filesystem::path source_;
  zorvik::UniqueFd copy_;
  std::string sha256_hex_;
};

// Loads the image (lazy binding, local scope), requires ABI 1 and
// calls node_invoke once with a 1 MiB buffer. The message is read as UTF-8
// with invalid sequences replaced by U+FFFD. Errors: "op contains interior
// NUL", "request_json contains interior NUL" (nothing loaded), "dlopen
// {source path}" (the loader's text as cause), "node_abi_version symbol",
// "node ABI {v} unsupported (zorvik loads 1..=1)", "node_invoke symbol",
// "node return_message ({n} bytes) exceeds 1048576 cap".
zorvik::Result<PluginAnswer> dlopen_invoke(const PluginImage& image, std::string_view op, std::string_view request);

// Calls a string export with 4,096 bytes and, when it answers -1, once more
// with exactly the length it asked for. Any other result than 0: "node string
// fn returned {result}".
zorvik::Result<std::string> read_string_fn(StringFn export_fn);

// A plug-in's self-description as the introspection and health children
// read it. Capabilities and health are any JSON, not checked as records.
struct Introspection {
  std::uint32_t abi_version = kNodeAbiVersion;
  std::string domain;
  zorvik::Json capabilities;
  zorvik::Json health;
};

// Loads as dlopen_invoke does, requires ABI 1, binds node_domain,
// node_capabilities and node_health (all three before calling any) and reads
// them. Errors beyond those of loading: "node_domain symbol",
// "node_capabilities symbol", "node_health symbol", "read node_domain",
// "parse node_capabilities", "parse node_health", and a failing export's own
// "node string fn returned {result}".
zorvik::Result<Introspection> dlopen_introspect(const PluginImage& image);

}  // namespace zorvik_agent::node
