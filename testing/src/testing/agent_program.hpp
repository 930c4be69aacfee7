#pragma once
// The built agent as a whole program beside a test: a client profile
// against a loopback MosquittoBroker, the agent started as a background
// process with ZORVIK_ROOT and the variables the test adds, either as the
// test process's user or as another one (through setpriv, its profile and
// client certificate then handed to that user), from the build's bin folder
// or from another path (a slot's signed copy).

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/mosquitto_broker.hpp"

namespace zorvik::testing {

// A client profile "local" for device "dev-1" under the root topic
// "/zorvik/dev-1" on `broker`'s plain listener, with the client certificate
// at `cert` and `key`, and `sections` appended (a profile with sections of
// its own runs the modules; the connection alone waits for a managed
// configuration).
inline std::string agent_client_profile(const MosquittoBroker& broker, const std::string& sections,
                                        const fs::path& cert, const fs::path& key) {
  return "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker.url() +
         "\n  device_id: dev-1\n  root_topic: /zorvik/dev-1\n  mqtt:\n    tls:\n      client_cert_path: " +
         cert.string() + "\n      client_key_path: " + key.string() + "\n" + sections;
}

struct AgentProgramOptions {
  std::string sections;
  // The install root; <the program's folder>/root when none is given.
  std::optional<fs::path> root{};
  // The executable; the build's zorvik-agent when none is given.
  std::optional<fs::path> program{};
  // Runs as this user; the test process's own when none is given.
  std::optional<std::string> user{};
  std::map<std::string, std::optional<std::string>> env{};
};

class AgentProgram {
 public:
  AgentProgram(const MosquittoBroker& broker, AgentProgramOptions options) {
    root_ = options.root.value_or(dir_ / "root");
    fs::path cert = broker.client_cert_path();
    fs::path key = broker.client_key_path();
    std::vector<std::string> args;
    if (options.user) {
      const passwd* pw = ::getpwnam(options.user->c_str());
      if (!pw) throw std::runtime_error("no user " + *options.user);
      fs::permissions(dir_.path(), fs::perms(0755));
      const fs::path own = dir_ / "client";
      fs::create_directories(own);
      fs::copy_file(cert, own / "client.crt");
      fs::copy_file(key, own / "client.key");
      cert = own / "client.crt";
      key = own / "client.key";
      for (const fs::path& p : {own, cert, key})
        if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("cannot hand over " + p.string());
      fs::permissions(own, fs::perms(0700));
      args = {"/usr/bin/setpriv", "--reuid=" + *options.user, "--regid=" + *options.user, "--init-groups", "--"};
    }
    const fs::path profile = dir_.write("profile.yaml", agent_client_profile(broker, options.sections, cert, key));
    fs::permissions(profile, fs::perms(0644));
    args.push_back(options.program.value_or(bin_path("zorvik-agent")).string());
    args.insert(args.end(), {"--client", profile.string()});
    auto env = options.env;
    env.emplace("ZORVIK_ROOT", root_.string());
    env.emplace("NO_COLOR", "1");
    env.emplace("ZORVIK_LOG_FILE", std::nullopt);
    process_ = std::make_unique<BackgroundProcess>(BackgroundProcess::Options{
        .args = args, .env = env, .cwd = dir_.path(), .out = dir_ / "agent.out", .err = dir_ / "agent.err"});
  }

  BackgroundProcess& process() { return *process_; }
  const fs::path& root() const { return root_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  fs::path root_;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace zorvik::testing
