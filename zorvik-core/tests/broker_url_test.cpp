// Broker addresses read without libcurl, compared with what libcurl's parser
// makes of the same texts (scheme, host, port, or its message).
#include "transport/broker_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvik_core::transport {
namespace {

std::string read(const std::string& url) {
  auto u = parse_broker_url(url);
  if (!u) return "error: " + u.error().render();
  return u->scheme + " " + u->host + " " + (u->port ? std::to_string(*u->port) : "-");
}

TEST(BrokerUrl, ReadsAsLibcurlDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://broker.example:1883", "tcp broker.example 1883"},
      {"tcp://broker.example", "tcp broker.example -"},
      {"tcp://broker.example:", "tcp broker.example -"},
      {"MQTTS://Broker.Example:08883/path?q#f", "mqtts Broker.Example 8883"},
      {"tcp:/broker:1", "tcp broker 1"},
      {"tcp:///broker:1", "tcp broker 1"},
      {"tcp://user:secret@broker:1", "tcp broker 1"},
      {"tcp://h:1@x:2", "tcp x 2"},
      {"ws://[::1]:8080/mqtt", "ws [::1] 8080"},
      {"ws://[fe80::1%25eth0]:1", "ws [fe80::1] 1"},
      {"tcp://127.1:1883", "tcp 127.0.0.1 1883"},
      {"tcp://0x7f000001:1", "tcp 127.0.0.1 1"},
      {"tcp://256.1.1.1:1", "tcp 256.1.1.1 1"},
      {"tcp://bro%41ker:1", "tcp broAker 1"},
      {"tcp://bro_ker.:65535", "tcp bro_ker. 65535"},
      {"tcp://broker#x:9", "tcp broker -"},
      {"not a url", "error: Bad scheme"},
      {"::not a url", "error: Bad scheme"},
      {"t_cp://h:1", "error: Bad scheme"},
      {"tcp:broker:1", "error: Unsupported number of slashes following scheme"},
      {"tcp:////broker:1", "error: Unsupported number of slashes following scheme"},
      {"tcp://", "error: No host part in the URL"},
      {"tcp://user@:1", "error: No host part in the URL"},
      {"tcp://broker:65536", "error: Port number was not a decimal number between 0 and 65535"},
      {"tcp://broker:1:2", "error: Port number was not a decimal number between 0 and 65535"},
      {"tcp://[::1]x:1", "error: Port number was not a decimal number between 0 and 65535"},
      {"ws://[::1", "error: Bad IPv6 address"},
      {"ws://[1.2.3.4]:1", "error: Bad IPv6 address"},
      {"tcp://bro ker:1", "error: Bad hostname"},
      {"tcp://bro%2fker:1", "error: Bad hostname"},
      {"tcp://u@v@broker:1", "error: Bad hostname"},
      {"tcp://u s@h:1", "error: Bad user"},
      {"tcp://h:1/a b", "error: Bad path"},
      {"tcp://h:1/p?a b", "error: Bad query"},
      {"tcp://h:1/p#a b", "error: Bad fragment"},
      {std::string("tcp://h:1\0x", 11), "error: the URL holds a NUL byte"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(read(url), want) << url;
}

}  // namespace
}  // namespace zorvik_core::transport
