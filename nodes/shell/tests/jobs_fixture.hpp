#pragma once
// What the job tests share: an install root of the test user with both
// policies and the runtime file naming a copy of the built worker, job
// operations run with the test user's effective ids, jobs written straight
// into the store, and waiting for a job's status record to say something.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "execution_auth/execution_auth.hpp"
#include "lumbra_shell/jobs.hpp"
#include "shell_fixture.hpp"

namespace jobs_testing {

namespace fs = std::filesystem;
using lumbra_shell::Answer;
using shell_testing::AsUser;
using zorvik::Json;

// Code and message of a failure, or "ok".
template <class T>
std::string outcome(const lumbra_shell::Expected<T>& r) {
  return r ? std::string("ok") : std::to_string(r.error().code) + " " + r.error().message;
}

// A job manifest as the plug-in writes it.
inline Json manifest(const std::string& id, std::uint64_t expires_at, const Json& command = "true",
                     const std::string& session = shell_testing::kSession,
                     const std::string& seed = std::string(32, '\x07')) {
  return {{"binding_id", shell_testing::kBinding},
          {"client_session", session},
          {"command", command},
          {"cursor_key", zorvik::base64url_encode(seed)},
          {"cwd", "/"},
          {"download", nullptr},
          {"expires_at", expires_at},
          {"job_id", id},
          {"schema", 1}};
}

// A status record of `state` holding the last bytes `retained` of `total`
// bytes of standard output.
inline Json status(const std::string& id, const std::string& state, const std::string& retained = "",
                   std::optional<std::uint64_t> total = std::nullopt, bool complete = true) {
  Json s = lumbra_shell::jobs::initial_status(id);
  s["state"] = state;
  s["stdout"] = zorvik::base64url_encode(retained);
  s["stdout_bytes"] = total.value_or(retained.size());
  s["output_complete"] = complete;
  if (state == "completed") s["exit_code"] = 0;
  return s;
}

class JobsTest : public shell_testing::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped()) return;
    worker_ = install_worker();
  }

  fs::path root() const { return install_->root(); }
  const nodes_testing::TestTree& tree() const { return install_->tree(); }

  // A copy of the built worker at bin/lumbra-shell-worker with `mode`, named
  // by the runtime file.
  fs::path install_worker(mode_t mode = 0755) const {
    const fs::path worker = tree().dir("bin") / "lumbra-shell-worker";
    fs::copy_file(ZORVIK_SHELL_WORKER, worker, fs::copy_options::overwrite_existing);
    fs::permissions(worker, fs::perms(mode));
    write_runtime({{"schema", 1}, {"binding_id", shell_testing::kBinding}, {"worker_path", worker.string()}});
    return worker;
  }
  void write_runtime(const Json& value) const { install_->write("config/lumbra-shell-runtime.json", value.dump()); }

  lumbra_shell::jobs::Caller caller(const std::string& request_id, std::uint64_t expires_in = 60) const {
    return {shell_testing::kBinding, shell_testing::kSession, request_id, shell_testing::wall_now() + expires_in};
  }

  Answer op(const std::string& name, const Json& arguments, const lumbra_shell::jobs::Caller& who) const {
    AsUser as(*user_);
    return lumbra_shell::jobs::execute(root(), name, arguments, who);
  }
  // An operation on job `id` by its owner.
  Answer on(const std::string& name, const std::string& id, Json arguments = Json::object()) const {
    arguments["job_id"] = id;
    return op(name, arguments, caller(shell_testing::request_id(999)));
  }
  Answer start(const std::string& id, const std::string& command) const {
    return op("job_start", {{"command", command}, {"cwd", "/"}}, caller(id));
  }

  // The stored status record.
  Json stored(const std::string& id) const {
    AsUser as(*user_);
    auto path = lumbra_shell::jobs::status_path(root(), id);
    auto value = path ? lumbra_shell::secure_json(*path) : Answer(std::unexpected(path.error()));
    return value ? *value : Json();
  }

  // Polls the stored record every 10 ms until `done` holds; fails the test
  // when it has not after a minute (a job that hangs, not a slow one).
  Json wait_for(const std::string& id, const std::function<bool(const Json&)>& done) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      Json s = stored(id);
      if (done(s)) return s;
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "job " << id << " still reads " << s.dump();
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Json wait_final(const std::string& id) const {
    return wait_for(id, [](const Json& s) {
      const auto state = zorvik::json_text_member(s, "state").value_or("");
      return lumbra_shell::jobs::final_state(state) || state == "unknown";
    });
  }

  // Waits until the job's worker has removed its control socket, which it
  // does right after its final record: a resume needs the path free.
  void wait_worker_left(const std::string& id) const {
    fs::path socket;
    {
      AsUser as(*user_);
      socket = *lumbra_shell::jobs::control(root(), id);
    }
    for (int i = 0; i < 6000 && fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(socket)) << "the worker of " << id << " never left";
  }

  // Writes a job's manifest and status record into the store.
  void put(const Json& m, const Json& s) const {
    AsUser as(*user_);
    const std::string id = m["job_id"];
    ASSERT_EQ(outcome(lumbra_shell::jobs::atomic(*lumbra_shell::jobs::manifest_path(root(), id), m)), "ok");
    ASSERT_EQ(outcome(lumbra_shell::jobs::atomic(*lumbra_shell::jobs::status_path(root(), id), s)), "ok");
  }

  fs::path jobs_dir() const { return root() / "nodes/lumbra-shell/jobs"; }

  fs::path worker_;
};

// Connects to a job's control socket and writes `bytes`; false when nothing
// answers.
inline bool send_control(const fs::path& socket_path, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

}  // namespace jobs_testing
