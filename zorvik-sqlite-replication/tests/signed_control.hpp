#pragma once
// An ingest control as the cloud sends it when signed control is on: the
// control as the signed message's data, stamped now, signed with `key`.

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "security/control_message.hpp"
#include "testing/results.hpp"

namespace zorvik::sqlite_replication::testing {

inline std::string signed_control(const Json& data, const std::string& nonce, const std::string& key) {
  zorvik_core::security::ControlMessage m;
  m.action = "ingest";
  m.data = data;
  m.timestamp = zorvik::rfc3339(zorvik::now());
  m.nonce = nonce;
  auto sig = zorvik::testing::must(zorvik_core::security::compute_control_signature(key, m));
  Json j = {{"action", m.action},
            {"data", data},
            {"timestamp", m.timestamp},
            {"nonce", nonce},
            {"signature", zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(sig.data()), 32))}};
  return j.dump();
}

}  // namespace zorvik::sqlite_replication::testing
