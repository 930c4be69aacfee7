#pragma once
// What the files operations share: parameter rules, the resolution of a
// requested path into a handle opened safely inside an approved root, the
// folders never entered, and the final encoding of an answer under its size
// cap. Also the two operations get_status and list_directory.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "fsutil/fsutil.hpp"
#include "lumbra_files/policy.hpp"

namespace lumbra_files::ops {

// An operation's answer: code 0 with the result's compact JSON text, any
// other code with one message.
using Outcome = std::pair<std::int32_t, std::string>;

// The answer codes of this plug-in.
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kUnknownOp = 1;
inline constexpr std::int32_t kBadRequest = 2;
inline constexpr std::int32_t kPolicyUnusable = 3;
inline constexpr std::int32_t kForbidden = 4;
inline constexpr std::int32_t kWrongType = 5;
inline constexpr std::int32_t kUnreadable = 6;
inline constexpr std::int32_t kTooLarge = 7;

// Largest encoded answer, in bytes.
inline constexpr std::size_t kResultCap = 262144;

// Why a path or file step failed.
enum class FailKind { BadRequest, Forbidden, WrongType, Unreadable, TooLarge };

struct Fail {
  FailKind kind;
  std::string message;
  bool operator==(const Fail&) const = default;
};

// The answer code of a failure kind (2, 4, 5, 6, 7).
std::int32_t code_of(FailKind kind);

// A resolved request path: its clean absolute form and a read-only handle
// on it (a folder or a regular file, as asked).
struct Opened {
  std::string path;
  zorvik::UniqueFd fd;
  dev_t root_device = 0;       // the device of the approved root it lies in
  std::size_t root_index = 0;  // which approved root that is
};

// A parameter's value, or the message of a bad request.
template <class T>
using Param = std::expected<T, std::string>;

// Parameter rules; `params` is a JSON object.
Param<std::string> required_str(const zorvik::Json& params, std::string_view name);
Param<std::string> optional_str(const zorvik::Json& params, std::string_view name, std::string_view fallback);
// An integer from 1 to `max`; `fallback` when absent.
Param<std::size_t> optional_usize(const zorvik::Json& params, std::string_view name, std::size_t fallback,
                                  std::size_t max);
// "unknown parameter '<name>'" for the first member, in byte order, outside
// `allowed`; nothing when every member is allowed.
std::optional<std::string> unexpected(const zorvik::Json& params, std::initializer_list<std::string_view> allowed);

// Resolves `path` (absolute, or relative to the first approved root) and
// opens it without following links, one component at a time from its
// approved root, as a folder or as a regular file.
std::expected<Opened, Fail> resolve(const policy::Grant& grant, std::string_view path, bool want_directory);

// The entry `name` of a folder resolved just before, with the checks and
// answers of resolve on the joined path, opened relative to the folder's
// handle: one open instead of one per component from the root.
std::expected<Opened, Fail> resolve_in(const policy::Grant& grant, const Opened& folder, std::string_view name,
                                       bool want_directory);

// The path of the entry `name` of the folder at the clean path `folder`.
std::string child_path(const std::string& folder, std::string_view name);

// The failure that a refused safe open stands for.
Fail map_open(const fsutil::OpenFail& failure);

// Folders that are listed but never entered: sensitive names and package or
// build output folders.
bool skip_dir(std::string_view name);

// Halves the non-empty array `member` of `object` and sets "truncated";
// false when there is no such array.
bool shrink_array(zorvik::Json& object, std::string_view member);

// Encodes a result object compactly, halving its entries, results or content
// until it fits the cap, or passes a failure on with its code.
Outcome finish(std::expected<zorvik::Json, Fail> result);

// Text helpers shared by the operations.
// Whether `bytes` is well-formed UTF-8, and whether it is all ASCII (fast
// over ASCII runs).
enum class TextKind { NotUtf8, Ascii, Utf8 };
TextKind text_kind(std::string_view bytes);
// True when `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);
// Bytes taken by the first `chars` characters of `text`.
std::size_t char_prefix_bytes(std::string_view text, std::size_t chars);
// Lines of `text`: pieces ending at each line feed, and a last piece without
// one; an empty text has none.
std::size_t count_lines(std::string_view text);

// The operations. `params` is the parameter object without the host member.
Outcome get_status(const policy::Grant& grant, const zorvik::Json& params);
Outcome list_directory(const policy::Grant& grant, const zorvik::Json& params);

}  // namespace lumbra_files::ops
