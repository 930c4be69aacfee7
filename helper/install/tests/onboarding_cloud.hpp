#pragma once
// The cloud an onboarding talks to, played by an HTTPS server on port 443 of
// loopback: device authorisation (code ABCD-1234), a token at once, the
// enrolment answer the test sets, and the device status. A TLS mosquitto
// that demands a certificate of its own CA can stand behind the enrolment
// answer, which then delivers that CA, the device certificate and its key.

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "session/cloud_addresses.hpp"
#include "session/commands.hpp"
#include "testing/https_server.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"

namespace zorvik::lumbra::testing {

inline const std::string kOnboardingStatusToken = std::string(kStatusTokenPrefix) + std::string(40, 'Q') + "-_7";

class OnboardingCloud {
 public:
  // Other suites serve on 443 too: the server waits for its turn at the port.
  OnboardingCloud() : server_(zorvik::testing::must(zorvik::testing::HttpsServer::start({.port = 443}))) {
    using nlohmann::json;
    using zorvik::testing::HttpRequest;
    using zorvik::testing::HttpResponse;
    server_->handle("POST", "/oauth/device_authorization", [](const HttpRequest&) {
      return HttpResponse{200,
                          json{{"device_code", "dc-1"},
                               {"user_code", "ABCD-1234"},
                               {"verification_uri", "https://localhost/activate"},
                               {"verification_uri_complete", "https://localhost/activate?user_code=ABCD-1234"},
                               {"expires_in", 600},
                               {"interval", 1}}
                              .dump(),
                          "application/json"};
    });
    server_->handle("POST", "/oauth/token", [](const HttpRequest&) {
      return HttpResponse{200,
                          json{{"access_token", "at-1"},
                               {"token_type", "Bearer"},
                               {"scope", "device:enroll"},
                               {"expires_in", 300},
                               {"privilege_requested", false}}
                              .dump(),
                          "application/json"};
    });
    server_->handle("POST", "/api/enrollment", [this](const HttpRequest&) {
      std::lock_guard lock(mutex_);
      return enrolment_;
    });
    for (const char* method : {"GET", "DELETE"})
      server_->handle(method, "/api/device-status", [](const HttpRequest&) {
        return HttpResponse{200, "{}", "application/json"};
      });
    answerEnrolment(200, answer("mqtts://127.0.0.1:1"));
  }
  ~OnboardingCloud() { server_->stop(); }
  OnboardingCloud(const OnboardingCloud&) = delete;
  OnboardingCloud& operator=(const OnboardingCloud&) = delete;

  zorvik::testing::HttpsServer& server() const { return *server_; }
  zorvik::testing::MosquittoBroker* broker() const { return broker_.get(); }

  // The enrolment answer for `server`, with the material of the broker when one runs.
  nlohmann::json answer(const std::string& server, bool shellEnabled = false) const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    return nlohmann::json{
        {"device", {{"platform", "macos"}, {"name", "Ana's Mac"}, {"bindingId", "bind-9"}}},
        {"connection", {{"clientId", "dev-1"}, {"rootTopic", "orgs/o1/devices/dev-1"}, {"serverUrl", server}}},
        {"credentials",
         {{"certificatePem", material_ ? (*material_)[0] : pem},
          {"privateKeyPem", material_ ? (*material_)[1] : pem},
          {"caCertificatePem", material_ ? (*material_)[2] : pem}}},
        {"privilege", {{"requested", false}, {"enabled", false}}},
        {"shellEnabled", shellEnabled},
        {"lumbra",
         {{"statusToken", kOnboardingStatusToken}, {"statusURL", DeviceStatus::url()}, {"expiresAt", now + 3600}}},
    };
  }
  void answerEnrolment(int status, const nlohmann::json& body) {
    std::lock_guard lock(mutex_);
    enrolment_ = zorvik::testing::HttpResponse{status, body.dump(), "application/json"};
  }

  // Starts the TLS broker and names it in the enrolment answer; its address.
  std::string startBroker() {
    zorvik::testing::BrokerOptions options;
    options.listeners = {{zorvik::testing::MqttListenerKind::tls, /*require_certificate=*/true}};
    broker_ = zorvik::testing::must(zorvik::testing::MosquittoBroker::start(std::move(options)));
    material_ = {zorvik::testing::read_all(broker_->client_cert_path()),
                 zorvik::testing::read_all(broker_->client_key_path()),
                 zorvik::testing::read_all(broker_->ca_cert_path())};
    const std::string address = broker_->url(zorvik::testing::MqttListenerKind::tls);
    answerEnrolment(200, answer(address));
    return address;
  }

 private:
  std::unique_ptr<zorvik::testing::HttpsServer> server_;
  std::mutex mutex_;
  zorvik::testing::HttpResponse enrolment_;
  // The device certificate, key and CA of `broker_`.
  std::optional<std::array<std::string, 3>> material_;
  std::unique_ptr<zorvik::testing::MosquittoBroker> broker_;
};

}  // namespace zorvik::lumbra::testing
