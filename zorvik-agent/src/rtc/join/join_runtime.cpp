#include "rtc/join/join_runtime.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zorvik_agent::rtc_join {

namespace {

constexpr const char* kThreadName = "rtc-join";
constexpr int kWorkers = 4;

void name_this_thread() {
  (void)::pthread_setname_np(::pthread_self(), kThreadName);
}

class AsioJoinRuntime final : public JoinRuntime {
 public:
  AsioJoinRuntime() : guard_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < kWorkers; ++i)
      workers_.emplace_back([this] {
        name_this_thread();
        io_.run();
      });
  }
  // The runtime lives as long as the process: its threads are let go, not
  // joined, at exit.
  ~AsioJoinRuntime() override {
    for (auto& t : workers_) t.detach();
  }

  void post(std::function<void()> fn) override { boost::asio::post(io_, std::move(fn)); }

  TaskHandle spawn_blocking(std::function<void(const CancelToken&)> fn) override {
    CancelToken token;
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = done->get_future().share();
    // One thread per blocking task: they are few (a first-frame wait, a
    // pump, an event task and a close per session) and each may block for
    // seconds.
    std::thread([fn = std::move(fn), token, done] {
      name_this_thread();
      if (!token.cancelled()) fn(token);
      done->set_value();
    }).detach();
    return TaskHandle(token, future);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace

JoinRuntime& join_runtime() {
  static JoinRuntime* runtime = []() -> JoinRuntime* {
    try {
      return new AsioJoinRuntime();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: cannot build the RTC join runtime: %s\n", e.what());
      std::abort();
    }
  }();
  return *runtime;
}

}  // namespace zorvik_agent::rtc_join
