// Environment overrides, defaults and the identity check of the connection settings.
#include <cstdio>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "config/connection.hpp"
#include "enrollment/identity.hpp"
#include "identity_test_support.hpp"
#include "keystore/device.hpp"

namespace {

using namespace std::chrono_literals;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
using zorvik::testing::TempRoot;
using zorvik_core::ConnectionConfig;
using zorvik_core::JitrConnectionConfig;

struct Row {
  std::string name;
  std::map<std::string, std::string> env;
  std::function<void(ConnectionConfig&, const std::filesystem::path& root)> setup;
  // Empty when the resolved settings are as expected; otherwise what is wrong.
  std::function<std::string(const ConnectionConfig&, const std::filesystem::path& root)> check;
};

std::string expect_eq(const std::string& what, const std::string& got, const std::string& want) {
  return got == want ? "" : what + ": got \"" + got + "\", want \"" + want + "\"\n";
}

// Each row resolves its settings in a child process, so environment changes
// cannot leak from one row into the next.
TEST(ConnectionDefaults, TableInChildProcesses) {
  TempRoot root;
  const auto config = root / "config";
  std::filesystem::create_directories(config / "certs");
  auto write = [](const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(zorvik::write_file_atomic(p, s).has_value());
  };
  write(config / "certs/metadata.json", R"({"device_id":"  dev-9 \t"})");
  write(config / "both/enrollment-ca.pem", "E");
  write(config / "both/ca.pem", "C");
  write(config / "plain/ca.pem", "C");

  const Row rows[] = {
      {"bare",
       {},
       [](ConnectionConfig&, const auto&) {},
       [](const ConnectionConfig& c, const auto&) {
         std::string e = expect_eq("device_id", c.device_id, "zorvik-local") +
                         expect_eq("root_topic", c.root_topic, "/zorvik/zorvik-local") +
                         expect_eq("transport", c.transport, "memory") +
                         expect_eq("ca_cert_path", c.mqtt.tls.ca_cert_path, "");
         if (c.mqtt.keep_alive != 30s || c.mqtt.clean_session != true || c.http.poll_interval != 250ms ||
             c.http.timeout != 5s || c.cert_renewal.renew_window_days != 30 ||
             c.cert_renewal.check_interval != 21600s || c.cert_renewal.renew_timeout != 60s || c.cert_renewal.enabled)
           e += "durations, flags or renewal defaults wrong\n";
         return e;
       }},
      {"device id from the environment, trimmed",
       {{"DEV_ID", "  env-dev  "}},
       [](ConnectionConfig& c, const auto&) {
         c.device_id = "yaml-dev";
         c.device_id_env = "DEV_ID";
       },
       [](const ConnectionConfig& c, const auto&) {
         return expect_eq("device_id", c.device_id, "env-dev") +
                expect_eq("root_topic", c.root_topic, "/zorvik/env-dev");
       }},
      {"blank variable keeps the YAML value",
       {{"DEV_ID", "   "}},
       [](ConnectionConfig& c, const auto&) {
         c.device_id = "yaml-dev";
         c.device_id_env = "DEV_ID";
         c.server_url_env = "UNSET_VARIABLE_FOR_TEST";
         c.server_url = "mqtts://yaml";
       },
       [](const ConnectionConfig& c, const auto&) {
         return expect_eq("device_id", c.device_id, "yaml-dev") + expect_eq("server_url", c.server_url, "mqtts://yaml");
       }},
      {"relative cert_dir with metadata.json",
       {},
       [](ConnectionConfig& c, const auto&) { c.cert_dir = " certs "; },
       [](const ConnectionConfig& c, const auto&) {
         return expect_eq("device_id", c.device_id, "dev-9") + expect_eq("root_topic", c.root_topic, "/zorvik/dev-9");
       }},
      {"a root already under a leading slash is kept",
       {},
       [](ConnectionConfig& c, const auto&) {
         c.device_id = "lab-7";
         c.root_topic = "/fleet/lab-7";
       },
       [](const ConnectionConfig& c, const auto&) { return expect_eq("root_topic", c.root_topic, "/fleet/lab-7"); }},
      {"device name template through root_topic_env",
       {{"ROOT", " fleet/{{ ZORVIK_DEVICE_NAME }}/{{ KEEP }}/x "}},
       [](ConnectionConfig& c, const auto&) {
         c.device_id = "lab-7";
         c.root_topic_env = "ROOT";
       },
       [](const ConnectionConfig& c, const auto&) {
         return expect_eq("root_topic", c.root_topic, "/fleet/lab-7/{{ KEEP }}/x");
       }},
      {"every twin",
       {{"S", "mqtts://s"},
        {"U", "user"},
        {"CA", "/ca.pem"},
        {"CRT", "/d.crt"},
        {"KEY", "/d.key"},
        {"API", "https://api"},
        {"ORG", "o"},
        {"FLEET", "f"},
        {"NAME", "n"},
        {"BC", "/b.crt"},
        {"BK", "/b.key"},
        {"PROJ", "p"}},
       [](ConnectionConfig& c, const auto&) {
         c.server_url_env = "S";
         c.mqtt.username_env = "U";
         c.mqtt.tls.ca_cert_path_env = "CA";
         c.mqtt.tls.client_cert_path_env = "CRT";
         c.mqtt.tls.client_key_path_env = "KEY";
         c.jitr = JitrConnectionConfig{};
         c.jitr->api_base_url_env = "API";
         c.jitr->org_id_env = "ORG";
         c.jitr->fleet_id_env = "FLEET";
         c.jitr->device_name_env = "NAME";
         c.jitr->bootstrap_cert_path_env = "BC";
         c.jitr->bootstrap_key_path_env = "BK";
         c.jitr->project_id_env = "PROJ";
         c.device_id = "d";
       },
       [](const ConnectionConfig& c, const auto&) {
         return expect_eq("server_url", c.server_url, "mqtts://s") + expect_eq("username", c.mqtt.username, "user") +
                expect_eq("ca", c.mqtt.tls.ca_cert_path, "/ca.pem") +
                expect_eq("crt", c.mqtt.tls.client_cert_path, "/d.crt") +
                expect_eq("key", c.mqtt.tls.client_key_path, "/d.key") +
                expect_eq("api", c.jitr->api_base_url, "https://api") + expect_eq("org", c.jitr->org_id, "o") +
                expect_eq("fleet", c.jitr->fleet_id, "f") + expect_eq("name", c.jitr->device_name, "n") +
                expect_eq("bc", c.jitr->bootstrap_cert_path, "/b.crt") +
                expect_eq("bk", c.jitr->bootstrap_key_path, "/b.key") + expect_eq("proj", c.jitr->project_id, "p") +
                (c.cert_renewal.enabled ? "" : "renewal not forced on\n");
       }},
      {"renewal forced on with both client paths; window kept",
       {},
       [](ConnectionConfig& c, const auto&) {
         c.mqtt.tls.client_cert_path = "/x/device.crt";
         c.mqtt.tls.client_key_path = "/x/device.key";
         c.cert_renewal.renew_window_days = 7;
       },
       [](const ConnectionConfig& c, const auto&) {
         return std::string(c.cert_renewal.enabled ? "" : "renewal off\n") +
                (c.cert_renewal.renew_window_days == 7 ? "" : "window changed\n");
       }},
      {"negative renewal window",
       {},
       [](ConnectionConfig& c, const auto&) { c.cert_renewal.renew_window_days = -4; },
       [](const ConnectionConfig& c, const auto&) {
         return std::string(c.cert_renewal.renew_window_days == 30 ? "" : "window not 30\n");
       }},
      {"enrollment-ca.pem preferred to ca.pem",
       {},
       [](ConnectionConfig& c, const auto&) { c.cert_dir = "both"; },
       [](const ConnectionConfig& c, const auto& r) {
         return expect_eq("ca", c.mqtt.tls.ca_cert_path, (r / "config/both/enrollment-ca.pem").string());
       }},
      {"ca.pem when alone; an explicit CA is kept",
       {},
       [](ConnectionConfig& c, const auto&) { c.cert_dir = "plain"; },
       [](const ConnectionConfig& c, const auto& r) {
         return expect_eq("ca", c.mqtt.tls.ca_cert_path, (r / "config/plain/ca.pem").string());
       }},
      {"transport and http are not overridable",
       {{"T", "mqtt"}},
       [](ConnectionConfig& c, const auto&) {
         c.transport = "MQTT";
         c.http.timeout = 9s;
       },
       [](const ConnectionConfig& c, const auto&) {
         return expect_eq("transport", c.transport, "MQTT") + (c.http.timeout == 9s ? "" : "timeout replaced\n");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          ScopedEnv env;
          for (const auto& [k, v] : row.env) env.set(k, v);
          env.unset("UNSET_VARIABLE_FOR_TEST");
          ConnectionConfig c;
          row.setup(c, root.path());
          c.apply_env_overrides();
          zorvik_core::enrollment::apply_connection_defaults(c);
          std::string problems = row.check(c, root.path());
          std::fputs(problems.c_str(), stderr);
          std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(ConnectionDefaults, FallbackDeviceIdIsLoggedAtDebugLevel) {
  TempRoot root;
  identity_test::LogCapture log;
  ConnectionConfig c;
  zorvik_core::enrollment::apply_connection_defaults(c);
  EXPECT_EQ(log.count("DEBUG zorvik_core::config::connection: no enrollment metadata found; device_id falls back to "
                      "the zorvik-local placeholder cert_dir=none"),
            1u)
      << log.text();
}

TEST(ConnectionConfig, CertDirOrder) {
  struct Case {
    std::function<void(ConnectionConfig&)> setup;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {[](ConnectionConfig&) {}, std::nullopt},
      {[](ConnectionConfig& c) {
         c.cert_dir = " certs ";
         c.jitr = JitrConnectionConfig{};
         c.jitr->cert_dir = "jitr";
       },
       "/base/certs"},
      {[](ConnectionConfig& c) {
         c.jitr = JitrConnectionConfig{};
         c.jitr->cert_dir = "/abs/jitr";
         c.mqtt.tls.client_cert_path = "x/device.crt";
       },
       "/abs/jitr"},
      {[](ConnectionConfig& c) {
         c.jitr = JitrConnectionConfig{};
         c.mqtt.tls.client_cert_path = " x/device.crt ";
       },
       "/base/x"},
      {[](ConnectionConfig& c) { c.mqtt.tls.client_cert_path = "device.crt"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    ConnectionConfig cfg;
    c.setup(cfg);
    auto got = cfg.cert_dir_under("/base");
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.want);
  }
}

TEST(ConnectionConfig, MqttCertPathsNeedsBoth) {
  ConnectionConfig c;
  c.mqtt.tls.client_cert_path = " /a.crt ";
  EXPECT_FALSE(c.mqtt_cert_paths().has_value());
  c.mqtt.tls.client_key_path = "/a.key ";
  EXPECT_EQ(c.mqtt_cert_paths(), (std::pair<std::string, std::string>{"/a.crt", "/a.key"}));
}

TEST(ClientCertificateCheck, MessagesAndKeyStoreFallback) {
  TempDir dir;
  ScopedEnv env;
  env.set("ZORVIK_KEY_PREFERENCE", "software_only");
  auto cert = dir.write("device.crt", "C").string();
  auto key = dir.write("client.key", "K").string();
  auto with = [](std::string c, std::string k) {
    ConnectionConfig cfg;
    cfg.transport = "memory";
    cfg.mqtt.tls.client_cert_path = c;
    cfg.mqtt.tls.client_key_path = k;
    return zorvik_core::enrollment::ensure_client_certificate_present(cfg);
  };

  EXPECT_EQ(with("", "").error().render(),
            "connection.mqtt.tls.client_cert_path and client_key_path are required once the device is enrolled (no "
            "default path is assumed). If this device enrolled via JITR, the enrollment should have written them into "
            "the profile.");
  auto missing_cert = (dir / "gone.crt").string();
  EXPECT_EQ(with(missing_cert, key).error().render(),
            "configured client certificate does not exist: " + missing_cert +
                ". Refusing to start rather than fall back to a default path.");
  EXPECT_TRUE(with(cert, key).has_value());

  auto missing_key = (dir / "gone.key").string();
  EXPECT_EQ(with(cert, missing_key).error().render(),
            "configured client private key does not exist: " + missing_key +
                ", and no key store holds a device key either. Refusing to start rather than fall back to a default "
                "path.");
  // The key store of the key's folder holds the device key.
  ASSERT_TRUE(zorvik_core::keystore::device::open_or_create(
                  dir.path(), zorvik_core::keystore::Preference::software_only, std::nullopt)
                  .has_value());
  EXPECT_TRUE(with(cert, missing_key).has_value());

  env.set("ZORVIK_KEY_PREFERENCE", "require_hardware");
  auto err = with(cert, missing_key).error();
  EXPECT_EQ(err.message(), "check whether a key store holds this device's key, the configured private key file " +
                               missing_key + " being absent");
  ASSERT_EQ(err.causes().size(), 1u);
  EXPECT_EQ(err.causes()[0].rfind("preference is require_hardware", 0), 0u);

  ConnectionConfig jitr;
  jitr.jitr = JitrConnectionConfig{};
  EXPECT_TRUE(zorvik_core::enrollment::ensure_client_certificate_present(jitr).has_value());
}

}  // namespace
