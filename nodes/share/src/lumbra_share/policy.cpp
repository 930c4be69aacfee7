#include "lumbra_share/policy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <optional>

#include "common/text.hpp"
#include "fsutil/fsutil.hpp"

namespace lumbra_share {
namespace {

using zorvik::Json;

constexpr std::string_view kNotForSharing = "That place is not available to sharing.";

bool binding_ok(const Json* v) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  const auto allowed_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  };
  return !s.empty() && s.size() <= 128 && std::ranges::all_of(s, allowed_char);
}

bool roots_ok(const Json* v) {
  if (!v || !v->is_array() || v->size() > 8) return false;
  return std::ranges::all_of(*v, [](const Json& r) {
    return r.is_string() && !r.get_ref<const std::string&>().empty() &&
           r.get_ref<const std::string&>().size() <= 4096 && r.get_ref<const std::string&>().front() == '/';
  });
}

// Every rule of the record but the binding id's.
bool record_ok(const Json& record) {
  if (!record.is_object()) return false;
  static constexpr std::array<std::string_view, 6> kMembers = {"scope",        "schema",       "bindingId",
                                                               "readApproved", "shellEnabled", "approvedRoots"};
  const bool known = std::ranges::all_of(
      record.items(), [](const auto& member) { return std::ranges::find(kMembers, member.key()) != kMembers.end(); });
  const Json* schema = zorvik::json_member(record, "schema");
  const Json* read = zorvik::json_member(record, "readApproved");
  const Json* shell = zorvik::json_member(record, "shellEnabled");
  const Json* scope = zorvik::json_member(record, "scope");
  return known && schema && schema->is_number_integer() && schema->get<std::int64_t>() == 1 && read &&
         read->is_boolean() && shell && shell->is_boolean() && !shell->get<bool>() &&
         (!scope || *scope == "folders" || *scope == "home" || *scope == "disk") &&
         roots_ok(zorvik::json_member(record, "approvedRoots"));
}

std::optional<fs::path> resolved(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

// Whether `outer` is `inner` or one of its folders, component by component.
bool holds(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

bool sensitive(const fs::path& place) {
  const auto parts = fsutil::normals(place);
  return std::ranges::any_of(parts, [](const std::string& p) { return fsutil::sensitive_name(p); }) ||
         fsutil::credential_sequence(parts);
}

// The install root as it lies on disk, or as written when it cannot be
// resolved.
std::optional<fs::path> install_root(const fs::path& root) {
  if (auto real = resolved(root)) return real;
  return root.is_absolute() ? fsutil::lexical_absolute(root) : std::nullopt;
}

bool within_scope(const Policy& policy, const fs::path& home, const fs::path& place) {
  if (policy.scope == "disk") return true;
  if (policy.scope == "home") {
    const auto h = home.is_absolute() ? resolved(home) : std::nullopt;
    return h && holds(*h, place);
  }
  return std::ranges::any_of(policy.approved_roots, [&](const std::string& r) {
    const auto approved = resolved(r);
    return approved && holds(*approved, place);
  });
}

}  // namespace

Reply<Policy> policy(const fs::path& root) {
  auto record = secure_json(root / "config/lumbra-read-policy.json");
  if (!record) return std::unexpected(std::move(record).error());
  if (!record_ok(*record)) return denied("This computer's enrollment record is not valid.");
  const Json* binding = zorvik::json_member(*record, "bindingId");
  if (!binding_ok(binding)) return denied("Enrollment binding missing.");
  Policy out;
  out.binding_id = binding->get<std::string>();
  out.scope = zorvik::json_text_member(*record, "scope").value_or("folders");
  for (const auto& r : (*record)["approvedRoots"]) out.approved_roots.push_back(r.get<std::string>());
  out.files_enabled = (*record)["readApproved"].get<bool>();
  return out;
}

Reply<fs::path> allowed(const Policy& policy, const fs::path& root, const fs::path& home, std::string_view path_text,
                        bool receiving) {
  const fs::path asked{std::string(path_text)};
  struct stat st {};
  if (::lstat(asked.c_str(), &st) != 0) return bad("That path does not exist.");
  if (S_ISLNK(st.st_mode)) return denied("A symbolic link cannot be shared.");
  const auto place = resolved(asked);
  if (!place || ::stat(place->c_str(), &st) != 0) return bad("That path does not exist.");
  if (receiving && !S_ISDIR(st.st_mode)) return bad("The destination must be a folder.");
  if (!receiving && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return bad("Only a file or a folder can be shared.");

  // The manifest records the place as JSON text, which must be UTF-8.
  if (sensitive(*place) || !zorvik::is_valid_utf8(place->native())) return denied(kNotForSharing);
  // The install root never travels: not the root, nothing in it, and (for a
  // folder that ships everything below it) nothing that holds it.
  const auto install = install_root(root);
  if (!install || holds(*install, *place)) return denied(kNotForSharing);
  if (!receiving) {
    const auto h = home.is_absolute() ? resolved(home) : std::nullopt;
    if (*place == "/" || holds(*place, *install) || (h && *h == *place)) return denied(kNotForSharing);
  }

  if (!within_scope(policy, home, *place)) return denied("That place is outside what this computer shares.");
  return *place;
}

}  // namespace lumbra_share
