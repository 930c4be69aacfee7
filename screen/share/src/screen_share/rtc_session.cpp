#include "screen_share/rtc_session.hpp"

#include <array>
#include <string_view>

#include "common/characters.hpp"
#include "screen_live/live_screen.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

namespace {

constexpr const char* kSessionRefused =
    "Choose a source locally and grant this exact RTC session. Control requires separate local approval.";
constexpr const char* kStreamRefused =
    "That live view request does not match the screen share. Check its status and try again.";

constexpr std::size_t kBrokerURLMax = 512;
constexpr std::size_t kControllerMin = 6;
constexpr std::size_t kControllerMax = 160;
constexpr std::int64_t kSessionLeaseMax = 900;

bool alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool hex(char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool unreserved(char c) {
  return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool subDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Every character of `part` is allowed by `plain` or begins a complete
// percent-encoded octet.
template <class Plain>
bool encodedPart(std::string_view part, Plain plain) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      if (i + 2 >= part.size() || !hex(part[i + 1]) || !hex(part[i + 2])) return false;
      i += 2;
    } else if (!plain(part[i])) {
      return false;
    }
  }
  return true;
}

// An IPv6 address or a future form in brackets, without the brackets: its
// characters only; the address system answers nothing here.
bool ipLiteral(std::string_view inside) {
  if (inside.empty()) return false;
  if (inside[0] == 'v' || inside[0] == 'V') {
    const std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    for (std::size_t i = 1; i < dot; ++i)
      if (!hex(inside[i])) return false;
    for (char c : inside.substr(dot + 1))
      if (!unreserved(c) && !subDelim(c) && c != ':') return false;
    return true;
  }
  bool colon = false;
  for (char c : inside) {
    if (c == ':') colon = true;
    if (!hex(c) && c != ':' && c != '.') return false;
  }
  return colon;
}

// A URL of the generic syntax with the scheme "wss", an authority with a
// host, no user or password and no fragment.
bool secureSocketURL(std::string_view url) {
  if (url.size() > kBrokerURLMax) return false;
  // Fragments and anything outside the URL's character set (spaces,
  // controls, non-ASCII, "\", "<", ">"…) are refused outright.
  for (char c : url) {
    if (c == '#') return false;
    if (!unreserved(c) && !subDelim(c) && std::string_view(":/?[]@%").find(c) == std::string_view::npos) return false;
  }
  if (!url.starts_with("wss://")) return false;
  std::string_view rest = url.substr(6);
  const std::size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return false;  // user, and maybe password

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !ipLiteral(authority.substr(1, close - 1))) return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !encodedPart(host, [](char c) { return unreserved(c) || subDelim(c); })) return false;
  }
  if (port.size() > 5) return false;
  std::uint32_t number = 0;
  for (char c : port) {
    if (!digit(c)) return false;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number > 65535) return false;
  // Path and query: segments of pchar, "/" and "?" ("[" and "]" are not
  // allowed there).
  return encodedPart(
      tail, [](char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@' || c == '/' || c == '?'; });
}

bool controllerIdentity(std::string_view text) {
  if (!text.starts_with("user-") || !rtcToken(text)) return false;
  const std::size_t characters = user_perceived_characters(text, kControllerMax);
  return characters >= kControllerMin && characters <= kControllerMax;
}

// Exactly these members.
template <std::size_t N>
bool exactMembers(const Json& arguments, const std::array<const char*, N>& names) {
  if (!arguments.is_object() || arguments.size() != N) return false;
  for (const char* name : names)
    if (!arguments.contains(name)) return false;
  return true;
}

std::optional<std::string> uuidMember(const Json& arguments, const char* name) {
  auto text = json_text_member(arguments, name);
  if (!text || !rtcUUID(*text)) return std::nullopt;
  return text;
}

// The members both forms share, checked in their order; `source` is
// checked by the caller between the generation and the URL.
struct Common {
  std::string room;
  std::string session;
  std::string device;
};

std::optional<Common> ids(const Json& arguments) {
  auto room = uuidMember(arguments, "room_id");
  auto session = uuidMember(arguments, "session_id");
  auto device = uuidMember(arguments, "device_id");
  if (!room || !session || !device) return std::nullopt;
  return Common{*room, *session, *device};
}

bool sameText(const Json& arguments, const char* name, std::string_view expected) {
  auto text = json_text_member(arguments, name);
  return text && *text == expected;
}

// The URL, the controller and the expiry; fills them into `session`.
bool lease(const Json& arguments, std::int64_t now, RTCSession& session) {
  auto url = json_text_member(arguments, "broker_url");
  if (!url || !secureSocketURL(*url)) return false;
  auto controller = json_text_member(arguments, "controller_identity");
  if (!controller || !controllerIdentity(*controller)) return false;
  auto expires = rtcInt(json_member(arguments, "expires_at"));
  if (!expires || *expires <= now || *expires > now + kSessionLeaseMax) return false;
  session.brokerURL = *url;
  session.controller = *controller;
  session.expires = *expires;
  return true;
}

}  // namespace

Json RTCSession::object() const {
  return Json{{"room_id", roomID},        {"session_id", sessionID}, {"device_id", deviceID},
              {"generation", generation}, {"source_id", sourceID},   {"controller_identity", controller},
              {"broker_url", brokerURL},  {"expires_at", expires},   {"control", control}};
}

RTCResult<RTCSession> RTCSession::fromSession(const Json& arguments, std::string_view generation,
                                              std::string_view source, bool controlAllowed, std::int64_t now) {
  static constexpr std::array<const char*, 9> kNames = {"room_id",   "session_id", "device_id",           "generation",
                                                        "source_id", "broker_url", "controller_identity", "expires_at",
                                                        "control"};
  if (!exactMembers(arguments, kNames)) return rtcRejected(kSessionRefused);
  auto common = ids(arguments);
  if (!common) return rtcRejected(kSessionRefused);
  if (!sameText(arguments, "generation", generation) || !sameText(arguments, "source_id", source))
    return rtcRejected(kSessionRefused);
  RTCSession session;
  if (!lease(arguments, now, session)) return rtcRejected(kSessionRefused);
  auto control = rtcBool(json_member(arguments, "control"));
  if (!control || (*control && !controlAllowed)) return rtcRejected(kSessionRefused);
  session.roomID = common->room;
  session.sessionID = common->session;
  session.deviceID = common->device;
  session.generation = std::string(generation);
  session.sourceID = std::string(source);
  session.control = *control;
  return session;
}

RTCResult<RTCSession> RTCSession::fromStream(const Json& arguments, std::string_view generation,
                                             std::string_view source, bool control, std::int64_t now) {
  static constexpr std::array<const char*, 7> kNames = {
      "room_id", "session_id", "device_id", "generation", "controller_identity", "broker_url", "expires_at"};
  if (!exactMembers(arguments, kNames)) return rtcRejected(kStreamRefused);
  auto common = ids(arguments);
  if (!common) return rtcRejected(kStreamRefused);
  if (!sameText(arguments, "generation", generation) || !ScreenDisplay::valid(source))
    return rtcRejected(kStreamRefused);
  RTCSession session;
  if (!lease(arguments, now, session)) return rtcRejected(kStreamRefused);
  session.roomID = common->room;
  session.sessionID = common->session;
  session.deviceID = common->device;
  session.generation = std::string(generation);
  session.sourceID = std::string(source);
  session.control = control;
  return session;
}

}  // namespace zorvik::screen
