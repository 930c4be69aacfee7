#pragma once
// The proof every acting request on the GUI and RTC sockets carries: the
// cloud's Ed25519-signed envelope in "_lumbra", bound to this device, this
// operation with exactly these arguments, this invocation ("_zorvik") and a
// window of at most 60 seconds. Nothing is kept between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "screen_state/values.hpp"

namespace zorvik::screen {

// A verified signed request.
struct RTCAuthorization {
  // The request parameters without "_zorvik" and "_lumbra".
  Json arguments;
  std::string requestID;
  // The envelope's "payload" text exactly as received; the journal tells a
  // repeat from another request that reuses its id by it.
  std::string payload;
  std::int64_t expires = 0;
  std::optional<std::string> clientSession;
  std::optional<std::string> clientName;
  bool seesScreen = false;

  // The checks in their fixed order; the first failure is the answer.
  // `publicKey` is 43 base64url characters (rtcTicketKey() in the product);
  // `domain` the execution contract of the operation ("lumbra-gui@1.2.0",
  // "lumbra-rtc@1.1.0", ...), whose prefix "lumbra-gui@" picks the GUI
  // wording of the messages. With `requireClient` the payload must name a
  // valid client session and client name.
  static RTCResult<RTCAuthorization> verify(std::string_view op, const Json& params, std::string_view binding,
                                            std::int64_t now, std::string_view publicKey, std::string_view domain,
                                            bool requireClient);
};

// The verification key compiled into this build, the one the plug-ins embed
// (empty when the build was given none: every signed request is refused).
std::string_view rtcTicketKey();

// The bytes of base64url `text`, "=" padding optional: a padding must be
// the one the length calls for. None for anything else.
std::optional<std::string> rtcBase64URL(std::string_view text);

// JSON equality with numbers compared by value (5 equals 5.0 and -0.0 equals
// 0) and objects regardless of member order.
bool rtcJSONEqual(const Json& a, const Json& b);

}  // namespace zorvik::screen
