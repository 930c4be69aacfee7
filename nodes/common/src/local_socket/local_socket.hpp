#pragma once
// What the plug-ins that hand their requests to a local peer share: the
// install root, the checks before anything is sent, the capabilities built
// from an embedded operation document, owner-only policy reads, and the
// one-request-one-reply exchange over a Unix-domain socket under the install
// root with its folder, socket and peer checks, time limits and reply cap
// (the exchange itself is the core's, common/local_socket.hpp). Everything a
// plug-in says differently (messages, socket, cap, peer check) comes in
// through `Profile`.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "node_abi/records.hpp"

namespace local_socket {

// A plug-in result: 0 with the compact JSON of the result, 4 refused or
// failed without effect, 8 outcome unknown.
struct Outcome {
  int code = 0;
  std::string message;

  bool operator==(const Outcome&) const = default;
};

// `ZORVIK_ROOT` unchanged when set, else HOME joined with
// "Library/Application Support/ZorvikLumbra"; resolved on every call.
std::filesystem::path install_root();

// The texts of the checks made before anything is sent.
struct PreambleTexts {
  std::string_view administrator;  // effective user 0
  std::string_view too_large;      // parameter text over 65536 bytes
  std::string_view invalid;        // not JSON
  std::string_view unknown;        // op not in the document, or parameters not an object
};

// Steps 2 to 6 of every invocation: the effective user, the size, the JSON,
// the embedded document and the operation. The parsed parameter object, or
// the refusal (code 4). A document that does not parse is a build defect:
// std::logic_error, which the export glue reports as a failed call.
std::expected<zorvik::Json, Outcome> preamble(std::string_view op, std::string_view params_text,
                                              std::string_view document, const PreambleTexts& texts);

// The capabilities record of a plug-in from its operation document: one op
// per member in ascending name order, idempotent exactly for the names in
// `idempotent`, no cadence, the member value as input schema. Throws as
// `preamble` does on a document that does not parse.
node_abi::Capabilities capabilities(std::string_view domain, std::string_view document,
                                    const std::set<std::string, std::less<>>& idempotent);

// The line sent to the peer: {"op":…,"params":…} compact, members in
// ascending name order at every level, then one line feed.
std::string request_line(std::string_view op, const zorvik::Json& params);

// The failure texts of one plug-in's exchange, by step.
struct ExchangeTexts {
  std::string_view folder_unavailable;  // a folder cannot be examined
  std::string_view folder_unsafe;
  std::string_view socket_unavailable;  // the socket cannot be examined
  std::string_view socket_unsafe;
  std::string_view connect_failed;
  std::string_view peer_rejected;  // unused without a peer check
  std::string_view timeout_unavailable;
  std::string_view write_failed;
  std::string_view read_failed;
  std::string_view too_large;
  std::string_view not_json;
  std::string_view code_invalid;
  std::string_view message_absent;
  std::string_view message_too_long;  // used only with `message_cap`
};

struct Profile {
  std::string_view node_folder;  // "nodes/lumbra-gui", under the install root
  std::string_view socket_file;  // "nodes/lumbra-gui/g.sock"
  bool check_peer_user = true;
  std::size_t reply_cap = 0;
  std::optional<std::size_t> message_cap;  // the longest accepted `message`, in bytes
  std::string_view unknown_marker;         // a failure text holding it means code 8
  ExchangeTexts texts;
};

// The peer's answer (its `code` is 0, 4 or 8), or the failure text of the
// first step that failed, through zorvik::local_socket::exchange: the
// install root, `nodes` and the node folder each a real folder of mode 0700
// owned by the effective user; the socket a real socket of mode 0600 owned
// by the effective user; the peer of the same user when checked; 40 s to
// receive and 5 s to send; the request line written whole; the reply read
// until the peer closes, at most `reply_cap` bytes.
std::expected<Outcome, std::string> submit(const std::filesystem::path& root, std::string_view op,
                                           const zorvik::Json& params, const Profile& profile);

// A failed exchange as a result: 8 when the text holds the profile's marker,
// else 4.
Outcome failure_outcome(std::string failure, const Profile& profile);

struct PolicyTexts {
  std::string_view unavailable;           // the no-follow open fails
  std::string_view metadata_unavailable;  // its status cannot be read
  std::string_view unsafe;                // over 16384 bytes, not exactly 0600, more than one link, another owner
  std::string_view unreadable;
  std::string_view invalid;  // not JSON
};

// An owner-only policy file read through the no-follow open: the parsed
// value whatever its type, or the failure text.
std::expected<zorvik::Json, std::string> read_owner_only_json(const std::filesystem::path& file,
                                                              const PolicyTexts& texts);

struct BindingTexts {
  bool check_folders = true;  // the install root and `config` first, as check_private_dir
  std::string_view folder_unavailable;
  std::string_view folder_unsafe;
  PolicyTexts policy;
  std::string_view absent;   // `bindingId` not a non-empty string
  std::string_view invalid;  // `schema` not the integer 1, or `readApproved` not a boolean
};

// The enrolment binding: `bindingId` of config/lumbra-read-policy.json under
// `root`, read as read_owner_only_json, or the failure text.
std::expected<std::string, std::string> read_binding(const std::filesystem::path& root, const BindingTexts& texts);

}  // namespace local_socket
