#include "screen_requests/authorization.hpp"

#include <cmath>

#include "common/base64.hpp"
#include "common/characters.hpp"
#include "common/text.hpp"
#include "execution_auth/execution_auth.hpp"

namespace zorvik::screen {

namespace {

constexpr std::size_t kMaxPayloadCharacters = 32768;

bool guiFamily(std::string_view domain) {
  return domain.starts_with("lumbra-gui@");
}

std::unexpected<RTCFailure> envelopeFailure(std::string_view domain) {
  return rtcRejected(guiFamily(domain) ? "Fresh signed GUI authorization required."
                                       : "Fresh signed RTC authorization required.");
}

std::unexpected<RTCFailure> mismatchFailure(std::string_view domain) {
  return rtcRejected(guiFamily(domain) ? "GUI authorization does not match this device/request or has expired."
                                       : "RTC authorization does not match this device/request or has expired.");
}

const std::string* textMember(const Json& object, std::string_view name) {
  const Json* v = json_member(object, name);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool textEquals(const Json& object, std::string_view name, std::string_view want) {
  const std::string* v = textMember(object, name);
  return v && *v == want;
}

bool sessionText(std::string_view s) {
  if (s.size() < 32 || s.size() > 64) return false;
  for (unsigned char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'))
      return false;
  return true;
}

bool clientNameText(std::string_view s) {
  if (s.empty() || !is_valid_utf8(s) || user_perceived_characters(s, 80) > 80) return false;
  for (std::size_t p = 0; p < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_seq(s, p, cp);
    if (n == 0 || control_or_format(cp)) return false;
    p += n;
  }
  return true;
}

// An integer of either signedness against a floating-point value: equal
// when the value is whole and the same number; long double holds every
// 64-bit integer exactly.
template <class I>
bool wholeEquals(I i, double d) {
  return std::isfinite(d) && d == std::trunc(d) && static_cast<long double>(i) == static_cast<long double>(d);
}

bool numbersEqual(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.is_number_float() || b.is_number_float()) {
    const Json& f = a.is_number_float() ? a : b;
    const Json& i = a.is_number_float() ? b : a;
    const double d = f.get<double>();
    return i.is_number_unsigned() ? wholeEquals(i.get<std::uint64_t>(), d) : wholeEquals(i.get<std::int64_t>(), d);
  }
  const bool au = a.is_number_unsigned();
  const bool bu = b.is_number_unsigned();
  if (au && bu) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!au && !bu) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const std::int64_t s = au ? b.get<std::int64_t>() : a.get<std::int64_t>();
  const std::uint64_t u = au ? a.get<std::uint64_t>() : b.get<std::uint64_t>();
  return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

}  // namespace

std::string_view rtcTicketKey() {
  return execution_auth::built_in_key_text();
}

std::optional<std::string> rtcBase64URL(std::string_view text) {
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 0) {
    const std::size_t body = text.size() - pad;
    // The one padding that completes the last group of four, never more.
    if (text.size() % 4 != 0 || pad != (4 - body % 4) % 4) return std::nullopt;
    text.remove_suffix(pad);
  }
  return base64url_decode(text);
}

bool rtcJSONEqual(const Json& a, const Json& b) {
  return json_equal_with(a, b, numbersEqual);
}

RTCResult<RTCAuthorization> RTCAuthorization::verify(std::string_view op, const Json& params, std::string_view binding,
                                                     std::int64_t now, std::string_view publicKey,
                                                     std::string_view domain, bool requireClient) {
  // 1. The arguments are the parameters without the two reserved members,
  // which are looked at in place.
  Json arguments = Json::object();
  const Json* host = nullptr;
  const Json* envelope = nullptr;
  if (params.is_object()) {
    for (const auto& [name, value] : params.items()) {
      if (name == "_zorvik") {
        if (value.is_object()) host = &value;
      } else if (name == "_lumbra") {
        envelope = &value;
      } else {
        arguments.emplace(name, value);
      }
    }
  }

  // 2. to 7. The envelope, its decoding, the key and the signature.
  if (!envelope || !envelope->is_object()) return envelopeFailure(domain);
  const std::string* payloadText = textMember(*envelope, "payload");
  if (!payloadText || payloadText->size() > kMaxPayloadCharacters) return envelopeFailure(domain);
  const auto payloadBytes = rtcBase64URL(*payloadText);
  if (!payloadBytes) return envelopeFailure(domain);
  const std::string* signatureText = textMember(*envelope, "signature");
  const auto signature = signatureText ? rtcBase64URL(*signatureText) : std::nullopt;
  if (!signature) return envelopeFailure(domain);
  const auto key = execution_auth::decode_verification_key(publicKey);
  if (!key || !execution_auth::verify_ed25519_strict(*key, *payloadBytes, *signature)) return envelopeFailure(domain);

  // 8. The signed statement.
  auto statement = parse_json_strict(*payloadBytes);
  if (!statement) return rtcRejected(statement.error().message());
  if (!statement->is_object()) return rtcRejected("Invalid RTC object.");
  const Json& s = *statement;

  // 9. Its match with this device, request and time.
  const Json* signedArguments = json_member(s, "arguments");
  const std::string* requestID = textMember(s, "request_id");
  const auto issued = rtcInt(json_member(s, "issued_at"));
  const auto expires = rtcInt(json_member(s, "expires_at"));
  const bool matches = rtcInt(json_member(s, "schema")) == 1 && textEquals(s, "domain", domain) &&
                       textEquals(s, "binding_id", binding) && textEquals(s, "op", op) && signedArguments &&
                       signedArguments->is_object() && rtcJSONEqual(*signedArguments, arguments) && requestID &&
                       rtcUUID(*requestID) && host && textEquals(*host, "request_id", *requestID) && issued &&
                       expires && *issued <= now + 5 && now < *expires && *issued < *expires &&
                       *expires - *issued <= 60;
  if (!matches) return mismatchFailure(domain);

  // 10. and 11. The client.
  RTCAuthorization out;
  if (const std::string* v = textMember(s, "client_session")) out.clientSession = *v;
  if (const std::string* v = textMember(s, "client_name")) out.clientName = *v;
  if (requireClient &&
      !(out.clientSession && sessionText(*out.clientSession) && out.clientName && clientNameText(*out.clientName)))
    return rtcRejected("Signed client authorization required.");

  // 12. and 13.
  out.seesScreen = rtcBool(json_member(s, "sees_screen")) == true;
  out.arguments = std::move(arguments);
  out.requestID = *requestID;
  out.payload = *payloadText;
  out.expires = *expires;
  return out;
}

}  // namespace zorvik::screen
