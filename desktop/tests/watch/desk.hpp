#pragma once
// The app in this process on the headless shell, with a test's loopback end
// playing the desktop: the state, the publisher, the tray's events and the
// close handler as the app wires them, and a clock the test holds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "lumbra_app/publish.hpp"
#include "lumbra_app/shell.hpp"
#include "lumbra_app/tray_events.hpp"
#include "lumbra_app/watcher.hpp"
#include "lumbra_test_shell/headless_shell.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"
#include "testing/shell_server.hpp"

namespace zorvik::desktop::testing {

namespace fs = std::filesystem;

// Time moves only by the waits made on it. Each wait blocks until the test
// lets it through (or the gate is open), so the test sees every wait the
// app makes, in order, and their exact lengths.
class GateClock final : public Clock {
 public:
  explicit GateClock(std::int64_t unix_now = 1'700'000'000) : now_ms_(unix_now * 1000) {}
  std::int64_t unix_seconds() const override {
    std::lock_guard lock(mutex_);
    return now_ms_ / 1000;
  }
  std::chrono::milliseconds monotonic() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::milliseconds(now_ms_);
  }
  void sleep_for(std::chrono::milliseconds d) const override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
    now_ms_ += d.count();
    slept_.push_back(d);
  }
  // Lets `n` waits through and returns once the next one has begun.
  void step(int n = 1) {
    std::unique_lock lock(mutex_);
    const std::uint64_t until = entered_ + static_cast<std::uint64_t>(n);
    permits_ += n;
    changed_.notify_all();
    changed_.wait(lock, [&] { return entered_ >= until; });
  }
  // Lets `n` waits through, without waiting for any after them.
  void let_through(int n = 1) {
    std::lock_guard lock(mutex_);
    permits_ += n;
    changed_.notify_all();
  }
  // Returns once `n` waits have begun in all.
  void wait_entered(std::uint64_t n) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::chrono::milliseconds> slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::int64_t now_ms_;
  mutable std::uint64_t entered_ = 0;
  mutable int permits_ = 0;
  mutable bool open_ = false;
  mutable std::vector<std::chrono::milliseconds> slept_;
};

class Desk {
 public:
  // The router the shell is built with, made once the app exists; without
  // one, `get_view` is the only command.
  using RouterFor = std::function<CommandRouter(Lumbra& app)>;

  explicit Desk(Lumbra::Options options, fs::path marker = {}, const RouterFor& router_for = {})
      : server_(zorvik::testing::must(zorvik::testing::ShellServer::start())),
        app_(std::make_unique<Lumbra>(std::move(options))),
        marker_(marker.empty() ? dir_ / "window-open" : std::move(marker)) {
    ShellConfig config;
    if (router_for) {
      config.router = router_for(*app_);
    } else {
      config.router = [app = app_.get()](std::string_view name, const JsonNode&, const CommandReply& reply) {
        if (name != "get_view") return false;
        reply(app->view().json());
        return true;
      };
    }
    config.on_menu = [this](const std::string& id) { on_tray_menu(*app_, *shell_, *publisher_, actions, id); };
    config.on_window_closed = [this] { on_window_closed(*app_, marker_); };
    shell_ = zorvik::testing::must(make_headless_shell(std::move(config), server_->port()));
    publisher_ = std::make_unique<Publisher>(*app_, *shell_);
    app_->set_publisher([this] { publisher_->publish(); });
    std::promise<void> ready;
    loop_ = std::thread([this, &ready] {
      auto ran = shell_->run([&]() -> zorvik::Status {
        const TrayItem tray = publisher_->initial_tray();
        if (auto s = shell_->create_tray(tray); !s) return s;
        publisher_->tray_created(tray);
        ready.set_value();
        return {};
      });
      quit_status_ = ran ? *ran : -1;
    });
    ready.get_future().wait();
    // The test's end takes messages only once it has the connection too.
    if (!server_->wait_connected(true)) throw std::runtime_error("the headless shell did not connect");
  }
  ~Desk() {
    watcher_.reset();
    server_->disconnect();
    loop_.join();
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  Lumbra& app() { return *app_; }
  Shell& shell() { return *shell_; }
  Publisher& publisher() { return *publisher_; }
  zorvik::testing::ShellServer& server() { return *server_; }
  const fs::path& marker() const { return marker_; }
  const fs::path& dir() const { return dir_.path(); }

  StatusWatcher& watcher(StatusWatcher::Options o) {
    o.window_marker = marker_;
    watcher_ = std::make_unique<StatusWatcher>(*app_, *shell_, std::move(o));
    return *watcher_;
  }
  void stop_watcher() { watcher_.reset(); }

  // Every message of `kind` so far.
  std::vector<zorvik::Json> of(const std::string& kind) const {
    std::vector<zorvik::Json> out;
    for (auto& m : server_->messages())
      if (m.value("kind", "") == kind) out.push_back(std::move(m));
    return out;
  }
  // Publishes and returns the tray update and view event of that publish,
  // once both have arrived.
  std::pair<zorvik::Json, zorvik::Json> publish() {
    const std::size_t from = server_->messages().size();
    app_->publish();
    return settled(from);
  }
  // The next tray update and view event from message `from` on.
  std::pair<zorvik::Json, zorvik::Json> settled(std::size_t from) {
    const auto is = [](const char* k) { return [k](const zorvik::Json& m) { return m.value("kind", "") == k; }; };
    auto tray = server_->wait_for(is("tray_update"), from);
    auto event = server_->wait_for(is("event"), from);
    return {tray.value_or(zorvik::Json()), event.value_or(zorvik::Json())};
  }
  // Sends `message` and returns once the loop has handled it: a publish
  // queued behind it on the shell's thread has come back.
  void send(const zorvik::Json& message) {
    const std::size_t from = server_->messages().size();
    server_->send(message);
    server_->send({{"kind", "command"}, {"id", 424242}, {"name", "get_view"}});
    server_->wait_for([](const zorvik::Json& m) { return m.value("kind", "") == "answer" && m.value("id", 0) == 424242; },
                      from);
  }
  int quit_status() {
    loop_.join();
    loop_ = std::thread([] {});
    return quit_status_;
  }

  TrayActions actions;

 private:
  zorvik::testing::TempDir dir_;
  std::unique_ptr<zorvik::testing::ShellServer> server_;
  std::unique_ptr<Lumbra> app_;
  fs::path marker_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<StatusWatcher> watcher_;
  std::thread loop_;
  int quit_status_ = -2;
};

}  // namespace zorvik::desktop::testing
