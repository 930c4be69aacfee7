#pragma once
// The page's commands as the app wires them, in this process on the
// headless shell: the router with its runtime, pairing attempts and update
// runs over the desk's app, and the calls the test's end sends through the
// shell's channel.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "../watch/desk.hpp"
#include "common/json.hpp"
#include "common/work_threads.hpp"
#include "lumbra_app/command_runtime.hpp"
#include "lumbra_ops/commands.hpp"
#include "lumbra_ops/pairing.hpp"
#include "lumbra_ops/update.hpp"

namespace zorvik::desktop::testing {

struct CommandDeskOptions {
  // The update run; unset: the app's own `Updates`.
  UpdateRun update_run{};
  std::size_t blocking_threads = 32;
  // The app's clock when the test holds it: opened when the desk goes,
  // so that no wait on it outlives the test.
  std::shared_ptr<GateClock> gate{};
};

class CommandDesk {
 public:
  using Options = CommandDeskOptions;

  explicit CommandDesk(Lumbra::Options app, Options options = {})
      : runtime_(std::make_unique<CommandRuntime>(4, options.blocking_threads)), gate_(options.gate) {
    if (gate_) app.clock = gate_;
    desk_ = std::make_unique<Desk>(std::move(app), fs::path{}, [this, &options](Lumbra& a) {
      pairings_ = std::make_unique<Pairings>(a, PairingHelper{});
      updates_ = std::make_unique<Updates>(a);
      UpdateRun run = options.update_run ? options.update_run : update_run(*updates_);
      commands_ = std::make_unique<Commands>(Commands::Parts{a, *pairings_, hooks_, *runtime_, std::move(run)});
      return commands_->router();
    });
    commands_->attach(desk_->shell());
  }
  ~CommandDesk() {
    quiet();
    pairings_.reset();
    desk_.reset();
    commands_.reset();
  }
  CommandDesk(const CommandDesk&) = delete;
  CommandDesk& operator=(const CommandDesk&) = delete;

  Desk& desk() { return *desk_; }
  Lumbra& app() { return desk_->app(); }
  CommandRuntime& runtime() { return *runtime_; }

  // Sends a command and returns its id.
  std::int64_t send(const std::string& name, const zorvik::Json& args = zorvik::Json::object()) {
    const std::int64_t id = ++next_id_;
    desk_->server().send({{"kind", "command"}, {"id", id}, {"name", name}, {"args", args}});
    return id;
  }
  // The answer of the command `id`, once it has come.
  zorvik::Json answer(std::int64_t id) {
    auto a = desk_->server().wait_for(
        [id](const zorvik::Json& m) { return m.value("kind", "") == "answer" && m.value("id", std::int64_t{0}) == id; });
    if (!a) throw std::runtime_error("no answer to command " + std::to_string(id));
    return *a;
  }
  zorvik::Json call(const std::string& name, const zorvik::Json& args = zorvik::Json::object()) {
    return answer(send(name, args));
  }
  // The answers of `id` so far.
  int answers(std::int64_t id) const {
    int n = 0;
    for (const auto& m : desk_->server().messages())
      n += m.value("kind", "") == "answer" && m.value("id", std::int64_t{0}) == id;
    return n;
  }
  // Whether `id` has answered before the answer of `other`.
  bool answered_before(std::int64_t id, std::int64_t other) const {
    for (const auto& m : desk_->server().messages()) {
      if (m.value("kind", "") != "answer") continue;
      if (m.value("id", std::int64_t{0}) == id) return true;
      if (m.value("id", std::int64_t{0}) == other) return false;
    }
    return false;
  }

  // Nothing of a command runs any more: the runtime is shut down (its
  // queued work answered, the work in hand ended) and the operations' own
  // threads have ended.
  void quiet() {
    if (gate_) gate_->open();
    runtime_->shutdown();
    zorvik::join_work_threads();
  }

 private:
  SystemHooks hooks_;
  std::unique_ptr<CommandRuntime> runtime_;
  std::shared_ptr<GateClock> gate_;
  std::unique_ptr<Pairings> pairings_;
  std::unique_ptr<Updates> updates_;
  std::unique_ptr<Commands> commands_;
  std::unique_ptr<Desk> desk_;
  std::int64_t next_id_ = 0;
};

}  // namespace zorvik::desktop::testing
