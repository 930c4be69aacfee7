// The serving side of snapshot_upload.sh: a loopback mosquitto for the
// upload's URL request and finalize, and the loopback HTTPS test server
// answering every PUT to /obj with 200. Prints "<put url> <ca file> <broker
// url>" and serves until its standard input ends.

#include <cstdio>
#include <iostream>
#include <string>

#include "testing/https_server.hpp"
#include "testing/mosquitto_broker.hpp"

int main() {
  using namespace zorvik::testing;
  BrokerOptions o;
  o.verbose = false;
  auto broker = MosquittoBroker::start(o);
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().render().c_str());
    return 1;
  }
  auto server = HttpsServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().render().c_str());
    return 1;
  }
  (*server)->handle("PUT", "/obj", [](const HttpRequest&) { return HttpResponse{200, "stored"}; });
  std::printf("%s %s %s\n", (*server)->url("/obj").c_str(), (*server)->ca_cert_path().c_str(),
              (*broker)->url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
