#pragma once
// An install root as the helper and the screen host leave it for a live
// session: the read policy, the local sharing approval and the session
// permit under config/, the RTC socket folder under nodes/, everything owned
// by the test user, who runs the code under test.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "rtc/lumbra/permit.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace rtc_testing {

namespace fs = std::filesystem;
using zorvik::Json;

inline constexpr const char* kRoom = "6f1c2a4e-93b7-4c1d-8a2e-5b9d0c7e1f34";
inline constexpr const char* kSession = "0b8e5d2a-1c3f-4e6a-9d7b-2a4c6e8f0a1b";
inline constexpr const char* kDevice = "a3d5f7b9-2c4e-4a6b-8d0f-1e3a5c7b9d2f";
inline constexpr const char* kGeneration = "5e7a9c1b-3d5f-4b7a-9c1e-3f5a7b9c1d3e";
inline constexpr const char* kController = "user-alice";
inline constexpr const char* kBroker = "wss://rtc.example.test";

class RtcTree {
 public:
  RtcTree() {
    const passwd* pw = ::getpwnam("zorvik-test");
    if (!pw) throw std::runtime_error("no user zorvik-test");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    fs::permissions(base_.path(), fs::perms(0755));
    root_ = base_.path() / "root";
    for (const char* d : {"", "config", "nodes", "nodes/lumbra-rtc"}) make_dir(root_ / d);
    env_.set("ZORVIK_ROOT", root_.string());
    read_policy = {{"schema", 1}, {"readApproved", true}, {"bindingId", "binding-1"}};
    local = {{"schema", 1},
             {"enabled", true},
             {"binding_id", "binding-1"},
             {"generation", kGeneration},
             {"source_id", "display:1"},
             {"control_allowed", true}};
    session = {{"schema", 1},
               {"binding_id", "binding-1"},
               {"room_id", kRoom},
               {"session_id", kSession},
               {"device_id", kDevice},
               {"generation", kGeneration},
               {"source_id", "display:1"},
               {"controller_identity", kController},
               {"broker_url", kBroker},
               {"expires_at", zorvik_agent::rtc::lumbra::now() + 600},
               {"control", true}};
  }

  const fs::path& root() const { return root_; }
  fs::path config(const std::string& name) const { return root_ / "config" / name; }
  fs::path socket_path() const { return root_ / "nodes/lumbra-rtc/r.sock"; }

  void make_dir(const fs::path& p) const {
    fs::create_directories(p);
    own(p, 0700);
  }
  void own(const fs::path& p, mode_t mode) const {
    if (::chmod(p.c_str(), mode) != 0 || ::lchown(p.c_str(), uid_, gid_) != 0)
      throw std::runtime_error("cannot hand over " + p.string());
  }
  // A file as the screen host writes it: the test user's, mode 0600.
  void write(const fs::path& p, const std::string& text) const {
    auto done = zorvik::write_file_atomic(p, text, 0600);
    if (!done) throw std::runtime_error(done.error().render());
    own(p, 0600);
  }
  // The three files from the members below.
  void write_all() const {
    write(config("lumbra-read-policy.json"), read_policy.dump());
    write(config("lumbra-rtc-local.json"), local.dump());
    write(config("lumbra-rtc-session.json"), session.dump());
  }

  // The permit the files give, read as the test user.
  zorvik_agent::rtc::lumbra::Permit expected_permit() const {
    zorvik_agent::rtc::lumbra::Permit p;
    p.schema = 1;
    p.binding_id = session["binding_id"];
    p.room_id = session["room_id"];
    p.session_id = session["session_id"];
    p.device_id = session["device_id"];
    p.generation = session["generation"];
    p.source_id = session["source_id"];
    p.controller_identity = session["controller_identity"];
    p.broker_url = session["broker_url"];
    p.expires_at = session["expires_at"];
    p.control = session["control"];
    return p;
  }

  Json read_policy;
  Json local;
  Json session;

 private:
  zorvik::testing::TempDir base_;
  fs::path root_;
  zorvik::testing::ScopedEnv env_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A device token whose claims segment is `claims` as written.
inline std::string token_with_claims(const std::string& claims_segment) {
  return "eyJhbGciOiJIUzI1NiJ9." + claims_segment + ".c2lnbmF0dXJl";
}

inline Json device_claims() {
  return {{"video", {{"room", kRoom}}},
          {"sub", std::string("device-") + kDevice},
          {"attributes", {{"vantrel.role", "device"}}},
          {"exp", zorvik_agent::rtc::lumbra::now() + 3600}};
}

// Runs `fn` as the test user; its text, or the reason it could not run.
inline std::string as_test_user(const std::function<std::string()>& fn) {
  auto out = zorvik::testing::run_as_test_user(fn);
  return out ? *out : std::string("<test user unavailable>");
}

}  // namespace rtc_testing
