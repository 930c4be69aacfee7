#pragma once
// Where the stand-ins for macOS facilities keep their state (the stand-in
// tools, the privacy permissions), and the record of requests that would
// change the machine or ask the user (lock, sleep, a permission prompt) and
// are only noted here.

#include <filesystem>
#include <string>
#include <vector>

namespace zorvik_core::platform::standins {

// ZORVIK_STANDIN_STATE_DIR when set; otherwise /run/zorvik-standins for root
// and /tmp/zorvik-standins-<uid> for anyone else.
std::filesystem::path state_dir();

// Creates the state folder (0700) when missing; false unless it is then a
// real folder owned by the caller.
bool ensure_state_dir();

// Appends "<tool> <args joined by spaces>" as one line to <state>/requests.log.
bool record_request(const std::string& tool, const std::vector<std::string>& args);

}  // namespace zorvik_core::platform::standins
