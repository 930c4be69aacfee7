// The screen host's two readers of outside bytes: the desktop app's command
// lines, and the request lines of the GUI and RTC sockets as their signed
// check takes them.
//
// An input whose first byte is below 0x08 (no command line starts so) is a
// request line after that byte, whose bits choose: 1 a client required,
// 2 the RTC family ("lumbra-rtc@1.1.0") instead of the GUI one
// ("lumbra-gui@1.2.0"), 4 the envelope's payload signed afresh with the fuzz
// key, so that the checks after the signature are reached. The line is read
// as the server reads it (at most 65,536 bytes, strict JSON, an object); its
// "params" object, or the whole object, goes through
// RTCAuthorization::verify with the fuzz key, binding "fuzz-binding" and the
// clock at 1,800,000,000.
//
// Properties of a command line: one it takes is at most 4,096 bytes; a
// command it gives satisfies its own rules (a share source of 1 to 64
// bytes, 1 to 16 distinct positive process ids); and the command written
// back as the line it came from in canonical form parses to the same
// command.
//
// Properties of a request: a verified one names a UUID request id equal to
// the host context's, expires within 60 s after issue and after now, carries
// the envelope's payload text as received, arguments without the reserved
// members that equal the signed ones, and a valid client when one is
// required; its check gives the same answer twice.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "execution_auth/execution_auth.hpp"
#include "screen_host/command.hpp"
#include "screen_requests/authorization.hpp"

using zorvik::Json;
using zorvik::screen::RTCAuthorization;
using zorvik::screen::ScreenCommand;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::size_t kRequestMaxBytes = 65536;

const std::string& fuzzSeed() {
  static const std::string seed(32, '\x5a');
  return seed;
}

const std::string& fuzzKey() {
  static const std::string key = zorvik::base64url_encode(*execution_auth::seed_public_key(fuzzSeed()));
  return key;
}

void commandLine(std::string_view line) {
  auto command = ScreenCommand::parse(line);
  if (!command) return;
  FUZZ_CHECK(line.size() <= zorvik::screen::kScreenCommandMaxBytes);
  if (command->kind == ScreenCommand::Kind::share) {
    FUZZ_CHECK(!command->source.empty() && command->source.size() <= 64);
  } else if (command->kind == ScreenCommand::Kind::observe) {
    FUZZ_CHECK(!command->pids.empty() && command->pids.size() <= 16);
    std::set<std::int32_t> distinct(command->pids.begin(), command->pids.end());
    FUZZ_CHECK(distinct.size() == command->pids.size() && *distinct.begin() >= 1);
  } else {
    FUZZ_CHECK(command->source.empty() && command->pids.empty() && !command->control);
  }
  auto again = ScreenCommand::parse(command->toJson().dump());
  FUZZ_CHECK(again && *again == *command);
}

void requestLine(std::uint8_t mode, std::string_view line) {
  if (line.size() > kRequestMaxBytes) return;
  auto request = zorvik::parse_json_strict(line);
  if (!request || !request->is_object()) return;
  const bool requireClient = (mode & 1) != 0;
  const char* domain = (mode & 2) != 0 ? "lumbra-rtc@1.1.0" : "lumbra-gui@1.2.0";
  Json params = *request;
  std::string op = "click";
  if (const Json* p = zorvik::json_member(*request, "params"); p && p->is_object()) {
    params = *p;
    op = zorvik::json_text_member(*request, "op").value_or("");
  }
  if ((mode & 4) != 0) {
    Json* envelope = params.contains("_lumbra") ? &params["_lumbra"] : nullptr;
    if (envelope && envelope->is_object()) {
      if (auto text = zorvik::json_text_member(*envelope, "payload")) {
        if (auto bytes = zorvik::screen::rtcBase64URL(*text))
          (*envelope)["signature"] = zorvik::base64url_encode(*execution_auth::seed_sign(fuzzSeed(), *bytes));
      }
    }
  }

  auto verified = RTCAuthorization::verify(op, params, "fuzz-binding", kNow, fuzzKey(), domain, requireClient);
  auto again = RTCAuthorization::verify(op, params, "fuzz-binding", kNow, fuzzKey(), domain, requireClient);
  FUZZ_CHECK(verified.has_value() == again.has_value());
  if (!verified) {
    FUZZ_CHECK(!verified.error().message.empty() && verified.error() == again.error());
    return;
  }
  const RTCAuthorization& a = *verified;
  FUZZ_CHECK(zorvik::screen::rtcUUID(a.requestID));
  FUZZ_CHECK(params["_zorvik"]["request_id"] == a.requestID);
  FUZZ_CHECK(params["_lumbra"]["payload"] == a.payload && a.payload.size() <= 32768);
  FUZZ_CHECK(a.expires > kNow && a.expires <= kNow + 65);
  FUZZ_CHECK(a.arguments.is_object() && !a.arguments.contains("_zorvik") && !a.arguments.contains("_lumbra"));
  FUZZ_CHECK(a.arguments.size() + 2 == params.size());
  auto statement = zorvik::parse_json_strict(*zorvik::screen::rtcBase64URL(a.payload));
  FUZZ_CHECK(statement && zorvik::screen::rtcJSONEqual((*statement)["arguments"], a.arguments));
  if (requireClient) {
    FUZZ_CHECK(a.clientSession && a.clientSession->size() >= 32 && a.clientSession->size() <= 64);
    FUZZ_CHECK(a.clientName && !a.clientName->empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] < 0x08)
    requestLine(data[0], bytes.substr(1));
  else
    commandLine(bytes);
  return 0;
}
