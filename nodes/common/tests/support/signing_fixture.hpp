#pragma once
// What the tests of the signing plug-ins (agents, share, shell) share: the
// enrolment binding and client session they sign for, request ids, the read
// policy, an install root (0700) with its config folder beside a home and a
// work folder, signed requests for a domain, and a listening socket standing
// in for a worker's control socket; a test over a ready layout run as the
// test user, and the check of a dispatcher's answers against their cases.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "execution_signing.hpp"
#include "fake_worker_control.hpp"
#include "harness/plugin_harness.hpp"
#include "node_test_support.hpp"

namespace signing_testing {

namespace fs = std::filesystem;
using zorvik::Json;

inline constexpr const char* kBinding = "bind-1";

// Whole Unix seconds now.
inline std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The n-th id of a test: a valid 36-character UUID text.
inline std::string uuid(unsigned n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

using nodes_testing::read_policy;

// A request object with `arguments`, the host context of `request_id` and,
// when given, the signed envelope of `statement`.
inline Json request(const Json& arguments, const std::string& request_id, const std::optional<Json>& statement) {
  Json r = arguments;
  r["_zorvik"] = {{"request_id", request_id}};
  if (statement) r["_lumbra"] = nodes_testing::signed_envelope(*statement);
  return r;
}

// A request for `op` of `domain`, signed for `request_id` and `session` at
// `now`; `edit` may change the statement before it is signed.
template <class Edit>
Json signed_request(std::string_view domain, const std::string& op, const Json& arguments,
                    const std::string& request_id, const std::string& session, std::uint64_t now, Edit edit) {
  Json statement = nodes_testing::statement(domain, op, arguments, request_id, kBinding, now, session);
  edit(statement);
  return request(arguments, request_id, statement);
}

inline Json signed_request(std::string_view domain, const std::string& op, const Json& arguments,
                           const std::string& request_id, const std::string& session, std::uint64_t now = now_secs()) {
  return signed_request(domain, op, arguments, request_id, session, now, [](Json&) {});
}

// A tree under /srv with the install root (0700, with config/ 0700), home/
// and work/.
class Layout {
 public:
  // `root_name`: the install root's folder in the tree.
  explicit Layout(std::string root_name = "root") : root_name_(std::move(root_name)) {
    tree.dir(root_name_ + "/config", 0700);
    fs::permissions(tree / root_name_, fs::perms(0700));
    tree.dir("home");
    tree.dir("work");
  }

  fs::path root() const { return tree / root_name_; }
  fs::path home() const { return tree / "home"; }
  fs::path work() const { return tree / "work"; }
  const std::string& root_name() const { return root_name_; }

  void write_read_policy(const Json& v, mode_t mode = 0600) const { write_config("lumbra-read-policy.json", v, mode); }
  // config/<name> under the install root.
  void write_config(const std::string& name, const Json& v, mode_t mode = 0600) const {
    tree.file(root_name_ + "/config/" + name, v.dump(), mode);
  }

  nodes_testing::TestTree tree;

 private:
  std::string root_name_;
};

// A listening Unix socket standing in for a worker's control socket.
class Listener {
 public:
  // `backlog` 0 with nobody accepting: one connection is queued, the next is
  // turned away, as by a worker that stopped serving its socket.
  explicit Listener(const fs::path& path, int backlog = 16)
      : path_(path), fd_(nodes_testing::fake_worker_listen(path, backlog)) {
    if (fd_ < 0) throw std::runtime_error("cannot listen on " + path.string());
  }
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Whether a connection is waiting to be accepted.
  bool pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // The bytes of the next connection that sends any, up to 7.
  std::string next_message() const {
    for (;;) {
      bool accepted = false;
      std::string got = nodes_testing::fake_worker_receive(fd_, &accepted);
      if (!accepted || !got.empty()) return got;
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// A test over a plug-in's layout (`L` with `ready()`), made ready, arranged
// further by `arrange` and given to the test user. Needs root and the
// zorvik-test user; skips otherwise.
template <class L>
class ReadyLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = nodes_testing::test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    layout_.ready();
    arrange();
    layout_.tree.give(*user_);
  }
  virtual void arrange() {}

  L layout_;
  std::optional<nodes_testing::TestUser> user_;
};

// The C exports of one signing plug-in, the built `library`, over its ready
// layout, each call in a harness process of its own; `sign` makes the
// plug-in's signed request for (op, arguments, request id, session).
template <class L>
class EntryTest : public ReadyLayoutTest<L> {
 protected:
  using Sign = Json (*)(const std::string&, const Json&, const std::string&, const std::string&);
  EntryTest(const char* library, Sign sign, std::string session)
      : library_(library), sign_(sign), session_(std::move(session)) {}

  // One export call under this install root and home folder; as root when
  // `as_root`. `env` replaces those variables.
  node_glue::testing::Call call(const std::vector<std::string>& words, bool as_root = false,
                                std::map<std::string, std::optional<std::string>> env = {}) const {
    env.try_emplace("ZORVIK_ROOT", this->layout_.root().string());
    env.try_emplace("HOME", this->layout_.home().string());
    return node_glue::testing::run_single_call(library_, words, env,
                                               as_root ? std::nullopt : std::optional(this->user_->name));
  }
  node_glue::testing::Call invoke(const std::string& op, const Json& request) const {
    return call({"invoke", "1048576", node_glue::testing::hex(op), node_glue::testing::hex(request.dump())});
  }
  // The result of a signed request that must succeed.
  Json result(const std::string& op, const Json& arguments, const std::string& request_id) const {
    auto got = invoke(op, sign_(op, arguments, request_id, session_));
    EXPECT_EQ(got.rc, 0) << got.text;
    auto parsed = zorvik::parse_json_strict(got.text);
    return parsed ? *parsed : Json();
  }

 private:
  const char* library_;
  Sign sign_;
  std::string session_;
};

// One request to a dispatcher and the answer it must give.
struct Case {
  std::string name;
  std::string op;
  std::string request;  // the request text
  int code;
  std::string message;  // for code 0: a text the answer holds
};

// Each answer ({"code", "message"}) against its case.
inline void expect_answers(const std::vector<Case>& cases, const std::vector<Json>& answers) {
  for (std::size_t i = 0; i < cases.size() && i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i]["code"], cases[i].code) << answers[i];
    if (cases[i].code == 0) {
      EXPECT_NE(answers[i]["message"].get<std::string>().find(cases[i].message), std::string::npos)
          << answers[i]["message"];
    } else {
      EXPECT_EQ(answers[i]["message"], cases[i].message);
    }
  }
}

// One op of a signing plug-in's catalogue: its name, whether it is
// idempotent, and the arguments it requires.
struct OpRow {
  std::string name;
  bool idempotent;
  Json required;
};

// The catalogue's ops, in order: each with the host context described as
// never authorization and, when signed (every op but "get_status"), under
// `contract`; `each` checks what is particular to one op's input schema.
inline void expect_ops(const Json& caps, const std::vector<OpRow>& rows, std::string_view contract,
                       const std::function<void(const Json& input, bool signed_op)>& each) {
  ASSERT_EQ(caps["ops"].size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Json& op = caps["ops"][i];
    EXPECT_EQ(op["name"], rows[i].name);
    EXPECT_EQ(op["idempotent"], rows[i].idempotent);
    const Json& in = op["input_schema"];
    EXPECT_EQ(in["required"], rows[i].required);
    EXPECT_EQ(in["properties"]["_zorvik"]["description"], "Host context; never authorization.");
    const bool signed_op = rows[i].name != "get_status";
    EXPECT_EQ(in.contains("x-lumbra-execution-key"), signed_op);
    if (signed_op) {
      EXPECT_EQ(in["x-lumbra-execution-contract"], contract);
    }
    each(in, signed_op);
  }
}

}  // namespace signing_testing
