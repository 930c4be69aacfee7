// The desktop app's reader of helper lines, over any bytes as one line.
//
// Properties: a line is read the same way every time; a refused line gives
// the empty event, nothing of the line kept; a line over the byte
// limit, or holding a credential marker or a status token in its raw text,
// is refused; an accepted line holds none of them,
// and the event it gives carries only texts that passed their checks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "lumbra_protocol/protocol/checks.hpp"
#include "lumbra_protocol/protocol/helper_event.hpp"

namespace protocol = zorvik::desktop::protocol;

namespace {

constexpr std::array<std::string_view, 8> kMarkers{"-----",        "BEGIN ",      "PRIVATE",    "Bearer",
                                                   "access_token", "device_code", "privateKey", "statusToken"};

// The prefix followed by 43 token characters, searched for the slow way.
bool holds_token(std::string_view line) {
  const std::size_t prefix = protocol::kStatusTokenPrefix.size();
  for (std::size_t at = 0; at + prefix + 43 <= line.size(); ++at) {
    if (line.substr(at, prefix) != protocol::kStatusTokenPrefix) continue;
    const std::string_view tail = line.substr(at + prefix, 43);
    if (std::ranges::all_of(tail, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        }))
      return true;
  }
  return false;
}

bool printable(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

void check_status(const zorvik::desktop::Status& s) {
  FUZZ_CHECK(std::ranges::all_of(s.approved_roots, protocol::safe_path));
  FUZZ_CHECK(std::ranges::all_of(s.write_roots, protocol::safe_path));
  FUZZ_CHECK(s.download_origins.size() <= 8);
  for (const auto& origin : s.download_origins) FUZZ_CHECK(origin.starts_with("https://") && printable(origin));
  FUZZ_CHECK(!s.device_name || protocol::safe_name(*s.device_name));
  FUZZ_CHECK(!s.app_version || protocol::valid_version(*s.app_version));
  FUZZ_CHECK(!s.agent_version || protocol::valid_version(*s.agent_version));
  if (s.assistants) {
    FUZZ_CHECK(s.assistants->size() <= 8);
    for (const auto& a : *s.assistants) FUZZ_CHECK(protocol::safe_name(a.name) && protocol::characters(a.name) <= 40);
  }
  if (s.account) {
    FUZZ_CHECK(s.account->email || s.account->organization);
    FUZZ_CHECK(!s.account->organization || protocol::safe_name(*s.account->organization));
    FUZZ_CHECK(!s.account->email || printable(*s.account->email));
  }
}

void check_event(const protocol::HelperEvent& event) {
  if (const auto* s = std::get_if<zorvik::desktop::Status>(&event)) check_status(*s);
  if (const auto* d = std::get_if<protocol::DeviceCode>(&event)) {
    FUZZ_CHECK(protocol::valid_user_code(d->user_code));
    FUZZ_CHECK(std::ranges::any_of(protocol::activation_addresses(),
                                   [&](const std::string& page) { return d->link.starts_with(page); }));
    FUZZ_CHECK(!d->expires_at || (*d->expires_at >= 0 && *d->expires_at <= 4'102'444'800));
  }
  if (const auto* c = std::get_if<protocol::Complete>(&event))
    FUZZ_CHECK(!c->device_name || protocol::safe_name(*c->device_name));
  if (const auto* e = std::get_if<protocol::Error>(&event)) {
    FUZZ_CHECK(!e->code.empty() && e->code.size() <= 48 && printable(e->code));
    FUZZ_CHECK(protocol::characters(e->message) <= 240 && printable(e->message));
  }
  if (const auto* h = std::get_if<protocol::Harnesses>(&event)) FUZZ_CHECK(h->tools.size() <= 16);
  if (const auto* c = std::get_if<protocol::ClaudeConnector>(&event))
    FUZZ_CHECK(c->request_id.empty() || c->request_id.size() == 36);
  if (const auto* u = std::get_if<protocol::Update>(&event))
    FUZZ_CHECK(!u->version || protocol::valid_version(*u->version));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const protocol::HelperEvent event = protocol::parse_line(line);
  FUZZ_CHECK(protocol::parse_line(line) == event);
  const bool marked =
      std::ranges::any_of(kMarkers, [&](std::string_view m) { return line.find(m) != std::string_view::npos; }) ||
      holds_token(line);
  if (std::holds_alternative<protocol::Unreadable>(event)) {
    // Nothing of a refused line is kept: its event is the empty one.
    FUZZ_CHECK(event == protocol::HelperEvent{});
    return 0;
  }
  FUZZ_CHECK(size <= protocol::kMaxLineBytes);
  FUZZ_CHECK(!marked);
  check_event(event);
  return 0;
}
