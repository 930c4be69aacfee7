// The screen host's two readers of outside bytes: the desktop app's command
// lines, and the request lines of the GUI and RTC sockets as their signed
// check takes them.
//
// An input whose first byte is below 0x08 (no command line starts so) is a
// request line after that byte, whose bits choose: 1 a client required,
// 2 the RTC family ("lumbra-rtc@1.1.0") instead of the GUI one
// ("lumbra-gui@1.2.0"), 4 the envelope's payload signed afresh with the fuzz
// key, so that the checks after the signature are reached. The line is read
// by the server's own reader (at most 65,536 bytes, strict JSON, an object); its
// "params" object, or the whole object, goes through
// RTCAuthorization::verify with the fuzz key, binding "fuzz-binding" and the
// clock at 1,800,000,000.
//
// An input whose first byte is 0x10 to 0x17 is a request object for the
// RTC socket's dispatcher after that byte, read by the server's reader and
// handed to handle() of a controller made afresh for the input: an owner's
// share of the simulated platform's display (binding "fuzz-binding", the
// fuzz key as its request key, the clock at 1,800,000,000), no socket and
// no timer. Bit 1 turns Screen & control on, bit 2 puts a running session
// in place, bit 4 signs the envelope in "params" afresh as above.
//
// Properties of a dispatched request: handle() completes without an
// exception; its reply is a frame (the empty one without a session), {"ok":
// true}, or {"code", "message"} with code 0, 4 or 8 and, for code 0, the
// text of a JSON object with its keys in ascending order; a request that
// names neither a known kind nor one of the six operations gets "Unknown
// RTC operation."; a refusal (code 4) or a frame leaves the share, its
// generation, its session and both files as they were.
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

// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "execution_auth/execution_auth.hpp"
#include "screen_host/command.hpp"
#include "screen_platform/sim/sim_platform.hpp"
#include "screen_requests/authorization.hpp"
#include "screen_server/server.hpp"
#include "screen_share/rtc_share_controller.hpp"
#include "screen_state/files.hpp"

using zorvik::Json;
using zorvik::screen::RTCAuthorization;
using zorvik::screen::ScreenCommand;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;

const std::string& fuzzSeed() {
  static const std::string seed(32, '\x5a');
  return seed;
}

const std::string& fuzzKey() {
  static const std::string key = zorvik::base64url_encode(*execution_auth::seed_public_key(fuzzSeed()));
  return key;
}

// The envelope in "_lumbra" of `params` signed afresh with the fuzz key.
void resign(Json& params) {
  Json* envelope = params.contains("_lumbra") ? &params["_lumbra"] : nullptr;
  if (!envelope || !envelope->is_object()) return;
  if (auto text = zorvik::json_text_member(*envelope, "payload")) {
    if (auto bytes = zorvik::screen::rtcBase64URL(*text))
      (*envelope)["signature"] = zorvik::base64url_encode(*execution_auth::seed_sign(fuzzSeed(), *bytes));
  }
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
  if (line.size() > zorvik::screen::kRTCRequestMaxBytes) return;
  auto request = zorvik::screen::rtcRequestObject(line);
  if (!request) return;
  const bool requireClient = (mode & 1) != 0;
  const char* domain = (mode & 2) != 0 ? "lumbra-rtc@1.1.0" : "lumbra-gui@1.2.0";
  Json params = *request;
  std::string op = "click";
  if (const Json* p = zorvik::json_member(*request, "params"); p && p->is_object()) {
    params = *p;
    op = zorvik::json_text_member(*request, "op").value_or("");
  }
  if ((mode & 4) != 0) resign(params);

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

// The install root and simulated platform every dispatched input starts
// from, made once: owner-only folders, the read policy, a scenario of one
// display with both permissions and a stream without frames.
struct DispatchWorld {
  std::filesystem::path root;
  zorvik::screen::SimScreenPlatform sim;
};

const DispatchWorld& dispatchWorld() {
  static const DispatchWorld world = [] {
    char pattern[] = "/tmp/zorvik-fuzz-rtc-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    FUZZ_CHECK(made != nullptr);
    static const std::filesystem::path base = made;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(base, ignored);
    });
    const std::filesystem::path root = base / "root";
    for (const auto& folder : {root, root / "config", root / "nodes", root / "nodes" / "lumbra-rtc"}) {
      std::filesystem::create_directory(folder);
      ::chmod(folder.c_str(), 0700);
    }
    const Json policy{
        {"schema", 1}, {"readApproved", true}, {"bindingId", "fuzz-binding"}, {"approvedRoots", {"/srv"}}};
    FUZZ_CHECK(zorvik::screen::rtcWrite(root / "config" / "lumbra-read-policy.json", policy));
    const Json scenario{
        {"screenRecording", true},
        {"accessibility", true},
        {"clock", kNow},
        {"displays", {{{"id", 1}, {"x", 0}, {"y", 0}, {"width", 64}, {"height", 48}, {"name", "Main"}}}}};
    std::ofstream(base / "scenario.json") << scenario.dump();
    return DispatchWorld{root, zorvik::screen::simScreenPlatform(base / "scenario.json")};
  }();
  return world;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class T>
T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [](boost::asio::awaitable<T> w, std::optional<T>& o) -> boost::asio::awaitable<void> {
        o.emplace(co_await std::move(w));
      }(std::move(work), out),
      [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  FUZZ_CHECK(!failure && out.has_value());
  return std::move(*out);
}

void dispatchLine(std::uint8_t mode, std::string_view line) {
  using namespace zorvik::screen;
  if (line.size() > kRTCRequestMaxBytes) return;
  auto request = rtcRequestObject(line);
  if (!request) return;
  if ((mode & 4) != 0) {
    if (Json* params = request->contains("params") ? &(*request)["params"] : nullptr; params && params->is_object())
      resign(*params);
  }
  const DispatchWorld& world = dispatchWorld();
  std::filesystem::remove_all(world.root / "nodes" / "lumbra-rtc" / "requests");
  const std::filesystem::path config = world.root / "config";

  boost::asio::io_context io;
  auto share = RTCShareController::create(io, world.root, world.sim.platform);
  share->ticketKey = fuzzKey();
  share->binding = "fuzz-binding";
  // The owner's share of the display as startShare leaves it, without its
  // socket and lease timer.
  share->sharingEnabled = true;
  share->sourceID = "display:1";
  share->generation = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  RTCSource source;
  source.id = "display:1";
  source.name = "Main";
  source.display = CaptureDisplay{1, {0, 0, 64, 48}, 64};
  source.bounds = {0, 0, 64, 48};
  share->selected = source;
  FUZZ_CHECK(rtcWrite(config / "lumbra-rtc-local.json", Json{{"schema", 1},
                                                             {"binding_id", "fuzz-binding"},
                                                             {"enabled", true},
                                                             {"generation", share->generation},
                                                             {"source_id", "display:1"},
                                                             {"control_allowed", false}}));
  if ((mode & 1) != 0) share->setStanding(true);
  if ((mode & 2) != 0) {
    RTCSession session{"0b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b",
                       "1a2b3c4d-5e6f-4a8b-9c0d-e1f2a3b4c5d6",
                       share->generation,
                       "display:1",
                       "user-fuzz",
                       "wss://rooms.example.test/rtc",
                       "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                       kNow + 300,
                       false};
    Json permit = session.object();
    permit["schema"] = 1;
    permit["binding_id"] = "fuzz-binding";
    FUZZ_CHECK(rtcWrite(config / "lumbra-rtc-session.json", permit));
    share->session = session;
    share->captureActive = true;
  } else {
    FUZZ_CHECK(rtcWrite(config / "lumbra-rtc-session.json", Json{{"enabled", false}, {"schema", 1}}));
  }

  struct Seen {
    bool sharing;
    std::string generation;
    std::optional<Json> session;
    std::string local;
    std::string live;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [&] {
    return Seen{share->sharingEnabled, share->generation,
                share->session ? std::optional<Json>(share->session->object()) : std::nullopt,
                fileText(config / "lumbra-rtc-local.json"), fileText(config / "lumbra-rtc-session.json")};
  };
  const Seen before = seen();
  const bool hadSession = share->session.has_value();
  const auto kind = zorvik::json_text_member(*request, "kind");
  const auto op = zorvik::json_text_member(*request, "op");
  const Json* params = zorvik::json_member(*request, "params");
  static const std::set<std::string> kOperations = {"get_status",    "start_session", "stop_session",
                                                    "stream_status", "start_stream",  "stop_stream"};
  const bool known = kind == "frame" || kind == "disconnect" || kind == "input" ||
                     (op && params && params->is_object() && kOperations.contains(*op));

  const RTCResponse response = runOn(io, share->handle(*request));
  bool unchanged = false;
  if (const auto* frame = std::get_if<RTCFrameReply>(&response.value())) {
    FUZZ_CHECK(kind == "frame");
    // No frame was ever stored in this holder.
    FUZZ_CHECK(frame->width == 0 && frame->height == 0 && frame->bytes.empty());
    unchanged = true;
  } else {
    const Json& reply = std::get<Json>(response.value());
    if (reply.contains("ok")) {
      FUZZ_CHECK(reply == (Json{{"ok", true}}) && kind == "disconnect" && hadSession);
    } else {
      const auto code = rtcInt(zorvik::json_member(reply, "code"));
      const auto message = zorvik::json_text_member(reply, "message");
      FUZZ_CHECK(reply.size() == 2 && code && message && !message->empty());
      FUZZ_CHECK(*code == 0 || *code == 4 || *code == 8);
      if (!known) FUZZ_CHECK(*code == 4 && *message == "Unknown RTC operation.");
      if (*code == 0) {
        auto result = zorvik::parse_ordered_json_strict(*message);
        FUZZ_CHECK(result && result->is_object());
        std::string previous;
        for (const auto& [key, value] : result->items()) {
          FUZZ_CHECK(previous.empty() || previous < key);
          previous = key;
        }
      }
      unchanged = *code == 4;
    }
  }
  if (unchanged) FUZZ_CHECK(seen() == before);
  runOn(io, [](std::shared_ptr<RTCShareController> s) -> boost::asio::awaitable<bool> {
    co_await s->stopShare();
    co_return true;
  }(share));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] < 0x08)
    requestLine(data[0], bytes.substr(1));
  else if (size > 0 && data[0] >= 0x10 && data[0] < 0x18)
    dispatchLine(data[0] & 0x07, bytes.substr(1));
  else
    commandLine(bytes);
  return 0;
}
