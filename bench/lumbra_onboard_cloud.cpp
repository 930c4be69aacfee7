// The cloud side of lumbra_onboard.sh: the HTTPS test server on 127.0.0.1:443
// answering the onboarding's requests at once (device authorisation with the
// shortest poll interval, an approved token, an enrolment naming a TLS
// mosquitto on loopback with its device certificate, device status), and
// that broker. Writes the server's CA to <ca file>, prints "ready" and
// serves until its standard input ends; for each line read it prints the
// requests received since the line before, then "end". Port 443 is taken in turn with the tests through
// their lock file.
//   lumbra_onboard_cloud <ca file>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/env.hpp"
#include "testing/https_server.hpp"
#include "testing/mosquitto_broker.hpp"

int main(int argc, char** argv) {
  using namespace zorvik::testing;
  using nlohmann::json;
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumbra_onboard_cloud <ca file>\n");
    return 2;
  }
  BrokerOptions options;
  options.listeners = {{MqttListenerKind::tls, /*require_certificate=*/true}};
  options.verbose = false;
  auto broker = MosquittoBroker::start(std::move(options));
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().render().c_str());
    return 1;
  }
  auto server = HttpsServer::start({.port = 443});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().render().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::copy_file((*server)->ca_cert_path(), argv[1], std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::permissions(argv[1], std::filesystem::perms(0644), ec);
  if (ec) {
    std::fprintf(stderr, "CA not written: %s\n", ec.message().c_str());
    return 1;
  }

  auto reply = [](json body) { return HttpResponse{200, body.dump(), "application/json"}; };
  (*server)->handle("POST", "/oauth/device_authorization", [reply](const HttpRequest&) {
    return reply({{"device_code", "dc-1"},
                  {"user_code", "ABCD-1234"},
                  {"verification_uri", "https://localhost/activate"},
                  {"verification_uri_complete", "https://localhost/activate?user_code=ABCD-1234"},
                  {"expires_in", 600},
                  {"interval", 1}});
  });
  (*server)->handle("POST", "/oauth/token", [reply](const HttpRequest&) {
    return reply({{"access_token", "at-1"},
                  {"token_type", "Bearer"},
                  {"scope", "device:enroll"},
                  {"expires_in", 300},
                  {"privilege_requested", false}});
  });
  const json credentials{{"certificatePem", read_all((*broker)->client_cert_path())},
                         {"privateKeyPem", read_all((*broker)->client_key_path())},
                         {"caCertificatePem", read_all((*broker)->ca_cert_path())}};
  const std::string address = (*broker)->url(MqttListenerKind::tls);
  (*server)->handle("POST", "/api/enrollment", [reply, credentials, address](const HttpRequest&) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return reply(
        {{"device", {{"platform", "macos"}, {"name", "Bench Mac"}, {"bindingId", "bind-1"}}},
         {"connection", {{"clientId", "dev-1"}, {"rootTopic", "orgs/o1/devices/dev-1"}, {"serverUrl", address}}},
         {"credentials", credentials},
         {"privilege", {{"requested", false}, {"enabled", false}}},
         {"shellEnabled", false},
         {"lumbra",
          {{"statusToken", "zlst" + std::string(43, 'Q')},
           {"statusURL", "https://localhost/api/device-status"},
           {"expiresAt", now + 3600}}}});
  });
  for (const char* method : {"GET", "DELETE"})
    (*server)->handle(method, "/api/device-status", [reply](const HttpRequest&) { return reply(json::object()); });

  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    for (const auto& request : (*server)->requests())
      std::printf("%s %s\n", request.method.c_str(), request.target.c_str());
    std::printf("end\n");
    std::fflush(stdout);
    (*server)->clear_requests();
  }
  return 0;
}
