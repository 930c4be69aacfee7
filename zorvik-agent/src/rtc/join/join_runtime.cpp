#include "rtc/join/join_runtime.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/workers.hpp"

namespace zorvik_agent::rtc::join {

namespace {

constexpr const char* kThreadName = "rtc-join";
constexpr int kWorkers = 4;

void name_this_thread() {
  (void)::pthread_setname_np(::pthread_self(), kThreadName);
}

}  // namespace

struct JoinRuntime::Pool {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::mutex mu;
  bool running = false;  // under mu
  std::vector<std::jthread> workers;
  // One thread per blocking task: they are few (a first-frame wait, a pump,
  // an event task and a close per session) and each may block for seconds.
  zorvik::TaskThreads blocking;
};

JoinRuntime::JoinRuntime() : pool_(std::make_unique<Pool>()) {}

JoinRuntime::~JoinRuntime() {
  stop();
}

zorvik::Status JoinRuntime::start() {
  std::lock_guard lock(pool_->mu);
  if (pool_->running || !pool_->workers.empty()) return {};
  pool_->io.restart();
  pool_->guard.emplace(boost::asio::make_work_guard(pool_->io));
  try {
    for (int i = 0; i < kWorkers; ++i)
      pool_->workers.emplace_back([pool = pool_.get()] {
        name_this_thread();
        pool->io.run();
      });
  } catch (const std::system_error& e) {
    pool_->guard.reset();
    pool_->io.stop();
    for (auto& t : pool_->workers) t.join();
    pool_->workers.clear();
    return zorvik::fail(std::string("start thread ") + kThreadName + ": " + e.what());
  }
  pool_->running = true;
  return {};
}

void JoinRuntime::stop() {
  pool_->blocking.join_all();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(pool_->mu);
    pool_->running = false;
    pool_->guard.reset();
    workers = std::move(pool_->workers);
  }
  // What was posted before runs to its end; nothing waits for more.
  for (auto& t : workers) t.join();
  pool_->blocking.join_all();
}

void JoinRuntime::post(std::function<void()> fn) {
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->running) {
      boost::asio::post(pool_->io, std::move(fn));
      return;
    }
  }
  fn();
}

TaskHandle JoinRuntime::spawn_blocking(std::function<void(const CancelToken&)> fn) {
  CancelToken token;
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  pool_->blocking.start([fn = std::move(fn), token, done] {
    name_this_thread();
    if (!token.cancelled()) fn(token);
    done->set_value();
  });
  return TaskHandle(token, future);
}

}  // namespace zorvik_agent::rtc::join
