#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace zorvik_agent::rtc::client {

// The ICE servers of a join answer in the form webrtcbin takes them: one
// STUN server ("stun://host:port") and any number of TURN servers
// ("turn://user:password@host:port?transport=udp", or "turns://…"). The
// TURN URLs carry their credentials: they are handed to webrtcbin and never
// written to a log or an error.
struct IceServers {
  std::string stun;
  std::vector<std::string> turn;
};

// Reads the join answer's "ice_servers": each entry is either a URL text
// ("stun:host[:port]") or an object {"urls": text or [texts], "username",
// "credential"}; TURN URLs ("turn:", "turns:") need the object's username and
// credential. Only the first STUN server is kept (webrtcbin has one). Any
// bad entry refuses the whole list; the error names the entry by its index
// and never repeats a credential.
zorvik::Result<IceServers> ice_servers_of(const zorvik::Json& list);

}  // namespace zorvik_agent::rtc::client
