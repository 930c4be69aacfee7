#include "rtc/client/ice_servers.hpp"

#include <gtest/gtest.h>

namespace zorvik_agent::rtc::client {
namespace {

using zorvik::Json;

TEST(IceServers, AnswerEntriesBecomeWebrtcbinUrls) {
  struct Case {
    const char* list;
    std::string stun;
    std::vector<std::string> turn;
  };
  const Case cases[] = {
      {"null", "", {}},
      {"[]", "", {}},
      {R"(["stun:stun.example.net"])", "stun://stun.example.net:3478", {}},
      // Only the first STUN server is kept.
      {R"(["stun:10.0.0.1:19302", {"urls": "stun:10.0.0.2"}])", "stun://10.0.0.1:19302", {}},
      {R"(["stun:[2001:db8::1]:3479"])", "stun://[2001:db8::1]:3479", {}},
      // The credentials are percent-encoded into the user information.
      {R"([{"urls": ["turn:turn.example.net?transport=udp", "turns:turn.example.net:443?transport=tcp",
                     "stun:turn.example.net"],
            "username": "1700000000:agent@x", "credential": "p/a:ss w%rd"}])",
       "stun://turn.example.net:3478",
       {"turn://1700000000%3Aagent%40x:p%2Fa%3Ass%20w%25rd@turn.example.net:3478?transport=udp",
        "turns://1700000000%3Aagent%40x:p%2Fa%3Ass%20w%25rd@turn.example.net:443?transport=tcp"}},
      {R"([{"urls": "turns:relay", "username": "u", "credential": "c"}, {"urls": "turn:relay:3480",
            "username": "v", "credential": "d"}])",
       "",
       {"turns://u:c@relay:5349", "turn://v:d@relay:3480"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto got = ice_servers_of(Json::parse(c.list));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->stun, c.stun);
    EXPECT_EQ(got->turn, c.turn);
  }
}

TEST(IceServers, BadEntriesRefuseTheListAndNeverRepeatACredential) {
  struct Case {
    const char* list;
    const char* error;
  };
  const Case cases[] = {
      {R"({"urls": "stun:a"})", "ice_servers is not a list"},
      {R"([42])", "ice_servers entry 0: neither a URL nor an object"},
      {R"(["stun:a", {"username": "u"}])", "ice_servers entry 1: no urls"},
      {R"([{"urls": []}])", "ice_servers entry 0: no urls"},
      {R"([{"urls": [7]}])", "ice_servers entry 0: a url that is not a text"},
      {R"(["http://a"])", "ice_servers entry 0: scheme is not stun, turn or turns"},
      {R"(["stun"])", "ice_servers entry 0: not a URL"},
      {R"(["stun:"])", "ice_servers entry 0: no host"},
      {R"(["stun:a:"])", "ice_servers entry 0: empty port"},
      {R"(["stun:a:0"])", "ice_servers entry 0: port is not a number from 1 to 65535"},
      {R"(["stun:a:65536"])", "ice_servers entry 0: port is not a number from 1 to 65535"},
      {R"(["stun:a:34x"])", "ice_servers entry 0: port is not a number from 1 to 65535"},
      {R"(["stun:[::1"])", "ice_servers entry 0: unclosed IPv6 address"},
      {R"(["stun:a?transport=udp"])", "ice_servers entry 0: a STUN URL takes no query"},
      {R"([{"urls": "turn:a?transport=sctp", "username": "u", "credential": "secret"}])",
       "ice_servers entry 0: query is not transport=udp or transport=tcp"},
      // A credential written into the URL is refused, not echoed.
      {R"(["turn:user:secret@relay"])", "ice_servers entry 0: user information in the URL"},
      {R"(["stun:a/b"])", "ice_servers entry 0: host holds a character a host cannot"},
      {R"(["turn:relay"])", "ice_servers entry 0: a TURN server without username and credential"},
      {R"([{"urls": "turn:relay", "username": "u", "credential": ""}])",
       "ice_servers entry 0: a TURN server without username and credential"},
      {R"([{"urls": "turns:relay", "credential": "secret"}])",
       "ice_servers entry 0: a TURN server without username and credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto got = ice_servers_of(Json::parse(c.list));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorvik_agent::rtc::client
