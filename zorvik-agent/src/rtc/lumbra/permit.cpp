#include "rtc/lumbra/permit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "platform/paths.hpp"

namespace zorvik_agent::rtc::lumbra {

using zorvik::Error;
using zorvik::fail;
using zorvik::Json;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::array<std::string_view, 18> kRejectionNames = {
    "root_safety",
    "read_policy_unavailable_or_unsafe",
    "local_policy_unavailable_or_unsafe",
    "session_policy_unavailable_or_unsafe",
    "session_policy_schema",
    "read_binding_mismatch",
    "local_source_disabled_or_changed",
    "session_lease_or_identity_invalid",
    "source_invalid",
    "control_not_approved",
    "controller_invalid",
    "room_not_authorized",
    "broker_or_room_mismatch",
    "device_jwt_missing",
    "device_jwt_encoding",
    "device_jwt_json",
    "device_jwt_room_identity_role_or_expiry",
    "authorization_rejected",
};

class RejectionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "rtc join rejection"; }
  std::string message(int value) const override {
    if (value < 0 || value >= static_cast<int>(kRejectionNames.size())) return "unknown";
    return std::string(kRejectionNames[static_cast<std::size_t>(value)]);
  }
};

std::error_code code_of(JoinRejection r) {
  return {static_cast<int>(r), rejection_category()};
}

Error classed(Error e, JoinRejection r) {
  return std::move(e).with_code(code_of(r));
}

constexpr std::uint64_t kLeaseMaxSeconds = 900;
constexpr std::size_t kControllerMin = 5;
constexpr std::size_t kControllerMax = 160;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The 32 digits of a hyphenated (8-4-4-4-12) or plain UUID text.
std::optional<std::string> uuid_digits(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (text[i] != '-') return std::nullopt;
      } else {
        if (hex_value(text[i]) < 0) return std::nullopt;
        digits.push_back(text[i]);
      }
    }
    return digits;
  }
  if (text.size() == 32) {
    for (char c : text)
      if (hex_value(c) < 0) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

bool is_uuid(std::string_view text) {
  return canonical_uuid(text).has_value();
}

// An integer 1 (not 1.0, not "1").
bool is_integer_one(const Json* v) {
  return v && v->is_number_integer() && v->get<std::int64_t>() == 1;
}

bool string_equals(const Json* v, std::string_view want) {
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

Status check_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(classed(Error::from_errno("inspect " + path.string(), errno), JoinRejection::root_safety));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid())
    return fail(classed(Error("unsafe RTC directory"), JoinRejection::root_safety));
  return {};
}

// The session file as a Permit: exactly the eleven members, each of its type.
Result<Permit> to_permit(const Json& v) {
  auto bad = [](std::string why) { return fail(Error("invalid RTC session permit: " + std::move(why))); };
  if (!v.is_object()) return bad("not an object");
  static constexpr std::array<std::string_view, 11> kMembers = {
      "binding_id", "broker_url", "control", "controller_identity", "device_id", "expires_at",
      "generation", "room_id",    "schema",  "session_id",          "source_id"};
  for (const auto& [name, value] : v.items()) {
    bool known = false;
    for (auto m : kMembers) known = known || m == name;
    if (!known) return bad("unknown member " + name);
  }
  Permit p;
  auto text = [&](std::string_view name, std::string& out) -> Status {
    const Json* m = zorvik::json_member(v, name);
    if (!m) return bad("missing " + std::string(name));
    if (!m->is_string()) return bad(std::string(name) + " is not a string");
    out = m->get<std::string>();
    return {};
  };
  ZV_TRY(text("binding_id", p.binding_id));
  ZV_TRY(text("broker_url", p.broker_url));
  ZV_TRY(text("controller_identity", p.controller_identity));
  ZV_TRY(text("device_id", p.device_id));
  ZV_TRY(text("generation", p.generation));
  ZV_TRY(text("room_id", p.room_id));
  ZV_TRY(text("session_id", p.session_id));
  ZV_TRY(text("source_id", p.source_id));
  const Json* control = zorvik::json_member(v, "control");
  if (!control || !control->is_boolean()) return bad("control is not a boolean");
  p.control = control->get<bool>();
  const Json* schema = zorvik::json_member(v, "schema");
  auto schema_value = zorvik::json_unsigned(schema);
  if (!schema_value || !schema->is_number_integer() || *schema_value > 0xFFFFFFFFu)
    return bad("schema is not a 32-bit unsigned integer");
  p.schema = static_cast<std::uint32_t>(*schema_value);
  const Json* expires = zorvik::json_member(v, "expires_at");
  auto expires_value = zorvik::json_unsigned(expires);
  if (!expires_value || !expires->is_number_integer()) return bad("expires_at is not an unsigned integer");
  p.expires_at = *expires_value;
  return p;
}

// The claims segment of a JWT: after the first ".", up to the next one.
Result<std::string_view> claims_segment(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return fail("RTC device JWT missing");
  std::string_view rest = token.substr(dot + 1);
  return rest.substr(0, rest.find('.'));
}

bool claims_match(const Json& claims, const Permit& permit, std::uint64_t at) {
  const Json* video = zorvik::json_member(claims, "video");
  if (!video || !string_equals(zorvik::json_member(*video, "room"), permit.room_id)) return false;
  if (!string_equals(zorvik::json_member(claims, "sub"), "device-" + permit.device_id)) return false;
  const Json* attributes = zorvik::json_member(claims, "attributes");
  if (!attributes || !string_equals(zorvik::json_member(*attributes, "vantrel.role"), "device")) return false;
  const Json* exp = zorvik::json_member(claims, "exp");
  if (!exp || !exp->is_number_integer()) return false;
  auto value = zorvik::json_unsigned(exp);
  return value && *value > at;
}

}  // namespace

const std::error_category& rejection_category() {
  static const RejectionCategory category;
  return category;
}

std::string_view rejection_name(JoinRejection rejection) {
  return kRejectionNames.at(static_cast<std::size_t>(rejection));
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  std::string_view body = text;
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
    if (body.size() != 36) return std::nullopt;
  } else if (body.size() == kUrn.size() + 36 && iequals_ascii(body.substr(0, kUrn.size()), kUrn)) {
    body = body.substr(kUrn.size());
  }
  if (body.size() == 32 && text.size() != 32) return std::nullopt;
  auto digits = uuid_digits(body);
  if (!digits) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    char c = (*digits)[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<Json> read(const std::filesystem::path& path) {
  zorvik::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno("inspect " + path.string(), errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid() ||
      st.st_size > static_cast<off_t>(kPermitFileMaxBytes))
    return fail("unsafe RTC permit");
  // One byte past the limit, so that a file grown since the check does not parse.
  std::string text(kPermitFileMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("read " + path.string(), errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return zorvik::parse_json_strict(text);
}

Result<Permit> permit() {
  if (::geteuid() == 0) return fail("administrator RTC refused");
  const auto root = zorvik_core::paths::resolve_root();
  const auto config = root / "config";
  ZV_TRY(check_directory(root));
  ZV_TRY(check_directory(config));
  auto read_as = [](const std::filesystem::path& path, JoinRejection r) -> Result<Json> {
    auto v = read(path);
    if (!v) return fail(classed(std::move(v).error(), r));
    return v;
  };
  const Json read_policy =
      ZV_TRY(read_as(config / "lumbra-read-policy.json", JoinRejection::read_policy_unavailable_or_unsafe));
  const Json local =
      ZV_TRY(read_as(config / "lumbra-rtc-local.json", JoinRejection::local_policy_unavailable_or_unsafe));
  const Json session =
      ZV_TRY(read_as(config / "lumbra-rtc-session.json", JoinRejection::session_policy_unavailable_or_unsafe));
  auto p = to_permit(session);
  if (!p) return fail(classed(std::move(p).error(), JoinRejection::session_policy_schema));
  ZV_TRY(validate(read_policy, local, *p, now()));
  return p;
}

Status validate(const Json& read_policy, const Json& local, const Permit& p, std::uint64_t at) {
  if (!is_integer_one(zorvik::json_member(read_policy, "schema")) ||
      !(zorvik::json_member(read_policy, "readApproved") &&
        zorvik::json_member(read_policy, "readApproved")->is_boolean()) ||
      !string_equals(zorvik::json_member(read_policy, "bindingId"), p.binding_id))
    return fail("RTC binding mismatch");
  const Json* enabled = zorvik::json_member(local, "enabled");
  if (!is_integer_one(zorvik::json_member(local, "schema")) || !enabled || *enabled != Json(true) ||
      !string_equals(zorvik::json_member(local, "binding_id"), p.binding_id) ||
      !string_equals(zorvik::json_member(local, "generation"), p.generation) ||
      !string_equals(zorvik::json_member(local, "source_id"), p.source_id))
    return fail("RTC local source disabled/changed");
  if (p.schema != 1 || !(at < p.expires_at && p.expires_at <= at + kLeaseMaxSeconds) || !is_uuid(p.room_id) ||
      !is_uuid(p.session_id) || !is_uuid(p.device_id) || !is_uuid(p.generation))
    return fail("RTC session expired/invalid");
  const bool display = p.source_id.starts_with("display:");
  if (!display && !p.source_id.starts_with("window:")) return fail("RTC source invalid");
  const Json* control_allowed = zorvik::json_member(local, "control_allowed");
  if (p.control && (!display || !control_allowed || *control_allowed != Json(true)))
    return fail("RTC control not approved");
  if (p.controller_identity.size() < kControllerMin || p.controller_identity.size() > kControllerMax ||
      !p.controller_identity.starts_with("user-"))
    return fail("RTC controller invalid");
  return {};
}

Result<Permit> for_room(std::string_view room_id) {
  auto p = ZV_TRY(permit());
  if (p.room_id != room_id) return fail("RTC room not authorized");
  return p;
}

Result<Permit> authorize_join(const join::payload::RtcJoinRoomPayload& payload) {
  const std::uint64_t at = now();
  auto p = ZV_TRY(for_room(payload.room_id));
  if (payload.room_id != p.room_id || payload.url != p.broker_url || !p.broker_url.starts_with("wss://"))
    return fail("RTC room/broker URL not authorized");
  const auto segment = ZV_TRY(claims_segment(payload.token));
  auto bytes = zorvik::base64url_decode(segment);
  if (!bytes)
    return fail(classed(Error("RTC device JWT claims are not base64url"), JoinRejection::device_jwt_encoding));
  auto claims = zorvik::parse_json_strict(*bytes);
  if (!claims) return fail(classed(std::move(claims).error(), JoinRejection::device_jwt_json));
  if (!claims_match(*claims, p, at)) return fail("RTC device JWT room/identity/expiry mismatch");
  return p;
}

bool still_valid(const Permit& given) {
  auto fresh = permit();
  return fresh && *fresh == given;
}

JoinRejection rejection_class(const Error& error) {
  if (error.code().category() == rejection_category()) {
    const int v = error.code().value();
    if (v >= 0 && v < static_cast<int>(kRejectionNames.size())) return static_cast<JoinRejection>(v);
  }
  static constexpr std::pair<std::string_view, JoinRejection> kByMessage[] = {
      {"administrator RTC refused", JoinRejection::root_safety},
      {"unsafe RTC directory", JoinRejection::root_safety},
      {"RTC binding mismatch", JoinRejection::read_binding_mismatch},
      {"RTC local source disabled/changed", JoinRejection::local_source_disabled_or_changed},
      {"RTC session expired/invalid", JoinRejection::session_lease_or_identity_invalid},
      {"RTC source invalid", JoinRejection::source_invalid},
      {"RTC control not approved", JoinRejection::control_not_approved},
      {"RTC controller invalid", JoinRejection::controller_invalid},
      {"RTC room not authorized", JoinRejection::room_not_authorized},
      {"RTC room/broker URL not authorized", JoinRejection::broker_or_room_mismatch},
      {"RTC device JWT missing", JoinRejection::device_jwt_missing},
      {"RTC device JWT room/identity/expiry mismatch", JoinRejection::device_jwt_room_identity_role_or_expiry},
  };
  for (const auto& [message, rejection] : kByMessage)
    if (error.message() == message) return rejection;
  return JoinRejection::authorization_rejected;
}

std::string diagnostic_room_id(std::string_view text) {
  return canonical_uuid(text).value_or("invalid");
}

}  // namespace zorvik_agent::rtc::lumbra
