#pragma once
// Settings as policy rows: property-list values as JSON, the redaction of
// secret-looking keys, the caps that bound what a row carries, the one-line
// summary of a value, one row per top-level key of a settings dictionary, and
// the budget all setting rows of one collection share.

#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "inventory/reports/records.hpp"

namespace zorvik_agent::inventory::policy {

inline constexpr std::string_view kLogTarget = "zorvik_agent::inventory::collect_policy_darwin";

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;
// A property list in the XML or binary encoding; null when it does not parse.
PlistPtr parse_plist(std::string_view bytes);

// Setting rows still admissible in one collection. A batch is admitted whole
// or dropped whole; the first drop warns once.
struct SettingBudget {
  static constexpr std::size_t kCap = 2000;
  std::size_t remaining = kCap;
  bool warned = false;

  // `rows` when at most `remaining` (which they then use up), else nothing.
  // `domain` names the batch in the warning.
  std::vector<PolicyRow> admit(std::string_view domain, std::vector<PolicyRow> rows);
};

// Arrays and dictionaries become arrays and objects, data "<data:N bytes>",
// dates RFC 3339 UTC text, reals numbers (null when not finite), integers
// signed or unsigned 64-bit numbers, UIDs "uid:N". Text that is not UTF-8 is
// decoded with U+FFFD.
zorvik::Json plist_value_to_json(plist_t value);

// True when the ASCII-lowered key holds a word such as "password", "token"
// or "pin" anywhere ("shipping" too).
bool is_secret_key(std::string_view key);

// A copy with texts cut to 500 characters ("...<truncated>" appended),
// arrays to 20 elements ("<+M more>" appended), containers at depth 4 or
// deeper replaced by "<N items, depth capped>" / "<N keys, depth capped>",
// and members under secret-looking keys replaced by "[redacted]".
zorvik::Json redact_and_cap_json(const zorvik::Json& value, unsigned depth);

// "" for null, "true"/"false", a number's JSON text, a text itself,
// "N items" for an array, "N keys" for an object.
std::string summarize_json(const zorvik::Json& value);

// What all rows of one flattened settings dictionary share.
struct SettingContext {
  std::string kind;
  std::string source;
  std::string scope;
  std::string prefix;  // each row's identifier is "{prefix}/{key}"
  std::string category;
  std::string collected_at;
};

// One row per member of `object`, in key order; non-objects give nothing.
std::vector<PolicyRow> setting_rows(const SettingContext& context, const zorvik::Json& object);

}  // namespace zorvik_agent::inventory::policy
