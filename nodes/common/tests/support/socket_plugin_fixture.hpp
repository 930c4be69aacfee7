#pragma once
// A test install root for a plug-in that talks to a local peer: the root,
// `nodes`, the plug-in's node folder and `config`, all 0700 and the test
// user's; policy files written as the user's; the plug-in called through
// the plug-in harness as the test user (or as root); and the socket peer.
// Needs root and the zorvik-test user; skips otherwise.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "harness/plugin_harness.hpp"
#include "node_test_support.hpp"
#include "socket_peer.hpp"

namespace nodes_testing {

class SocketPluginTest : public ::testing::Test {
 protected:
  // `plugin` the built library; `node_folder` and `socket_file` relative to
  // the install root.
  SocketPluginTest(std::filesystem::path plugin, std::string node_folder, std::string socket_file)
      : plugin_(std::move(plugin)), node_folder_(std::move(node_folder)), socket_file_(std::move(socket_file)) {}

  void SetUp() override {
    user_ = test_user();
    if (!user_) GTEST_SKIP() << "needs root and the zorvik-test user";
    for (const auto& rel :
         {"root/" + node_folder_, std::string("root/nodes"), std::string("root/config"), std::string("root")})
      tree_.dir(rel, 0700);
    tree_.give(*user_);
  }

  std::filesystem::path root() const { return tree_ / "root"; }
  std::filesystem::path socket() const { return root() / socket_file_; }

  // A file under the root holding `text`, the user's, with `mode`.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0600) const {
    tree_.file("root/" + rel, text, mode);
    tree_.give(*user_, "root/" + rel);
  }

  // A peer on the plug-in's socket running as the test user, or as root
  // serving anyone.
  std::unique_ptr<SocketPeer> peer(const zorvik::Json& script, bool as_root = false) const {
    auto started =
        std::make_unique<SocketPeer>(SocketPeer::Options{.socket = socket(),
                                                         .script = script,
                                                         .user = as_root ? std::nullopt : std::optional(user_->name),
                                                         .any_peer = as_root});
    if (as_root) tree_.give(*user_, "root/" + socket_file_);
    return started;
  }

  struct Answer {
    std::int64_t code = -100;
    std::string message;
    bool operator==(const Answer&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Answer& a) {
      return out << "(" << a.code << ", " << a.message.substr(0, 300) << ")";
    }
  };

  // node_invoke once per (op, params) in one harness process, as the test
  // user unless `as_root`.
  std::vector<Answer> invoke_all(const std::vector<std::pair<std::string, std::string>>& calls,
                                 bool as_root = false) const {
    std::vector<std::string> words;
    for (const auto& [op, params] : calls) {
      words.insert(words.end(), {"invoke", "1048576", node_glue::testing::hex(op), node_glue::testing::hex(params)});
    }
    auto run = harness(words, as_root);
    std::vector<Answer> answers;
    for (const auto& call : run.calls) answers.push_back({call.rc, call.text});
    EXPECT_EQ(answers.size(), calls.size()) << run.process.err;
    answers.resize(calls.size());
    return answers;
  }
  Answer invoke(const std::string& op, const std::string& params, bool as_root = false) const {
    return invoke_all({{op, params}}, as_root)[0];
  }

  node_glue::testing::HarnessRun harness(const std::vector<std::string>& words, bool as_root = false) const {
    auto run = node_glue::testing::run_harness(plugin_, words, {{"ZORVIK_ROOT", root().string()}},
                                               as_root ? std::nullopt : std::optional(user_->name));
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    return run;
  }

  TestTree tree_;
  std::optional<TestUser> user_;

 private:
  std::filesystem::path plugin_;
  std::string node_folder_;
  std::string socket_file_;
};

}  // namespace nodes_testing
