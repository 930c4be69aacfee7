#include "agent/service_runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/owned_thread.hpp"
#include "common/text.hpp"
#include "config/profile_sections.hpp"
#include "platform/platform.hpp"
#include "runtime/module_context.hpp"
#include "security/control_message.hpp"
#include "security/security_policy.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent {

using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::string_view kLogTarget = "zorvik_agent::serviceruntime";

}  // namespace

void decode_yaml(const YAML::Node& n, ServiceRuntimeConfig& out, zorvik_core::yaml::Ctx& c) {
  zorvik_core::yaml::MapReader m(n, c, "struct ServiceRuntimeConfig");
  m.field("service_name", out.service_name);
  m.finish();
}

Result<ServiceRuntimeConfig> decode_service_runtime_config(const zorvik_core::Profile& profile) {
  auto decoded = ZV_TRY(profile.decode_section<ServiceRuntimeConfig>(std::string(kServiceRuntimeModule)));
  return decoded.value_or(ServiceRuntimeConfig{});
}

std::string effective_service_name(const ServiceRuntimeConfig& config) {
  if (zorvik::trim(config.service_name).empty()) return std::string(kDefaultServiceName);
  return config.service_name;
}

namespace {

std::string compact(const zorvik::Json& value) {
  // Service tools may print bytes that are not UTF-8; they must not abort the report.
  return value.dump(-1, ' ', false, zorvik::Json::error_handler_t::replace);
}

}  // namespace

std::string service_status_report(std::string_view os, std::string_view service, std::string_view status) {
  zorvik::Json report = zorvik::Json::object();
  report["os"] = os;
  report["service"] = service;
  report["status"] = status;
  return compact(report);
}

std::string service_error_report(std::string_view os, std::string_view service, std::string_view error) {
  zorvik::Json report = zorvik::Json::object();
  report["error"] = error;
  report["os"] = os;
  report["service"] = service;
  report["status"] = "error";
  return compact(report);
}

std::string run_service_action(zorvik_core::platform::PlatformAdapter& platform, std::string_view service,
                               std::string_view action) {
  auto manager = platform.service_manager();
  Status done;
  if (action == "start") {
    done = manager->start(service);
  } else if (action == "stop") {
    done = manager->stop(service);
  } else if (action == "restart") {
    done = manager->stop(service);
    if (done) done = manager->start(service);
  } else if (action != "status" && !action.empty()) {
    done = fail("unsupported service action: " + std::string(action));
  }
  if (!done) return service_error_report(platform.os(), service, done.error().message());
  auto status = manager->status(service);
  if (!status) return service_error_report(platform.os(), service, status.error().message());
  return service_status_report(platform.os(), service, *status);
}

// One thread taking jobs in order. Jobs still queued when it shuts down are
// dropped; the one running is finished first. The service tools themselves
// are killed when they run past their time limit, so a job always ends.
class ServiceRuntimeModule::Worker {
 public:
  using Job = std::function<void()>;
  static constexpr std::size_t kMaxQueued = 64;

  Worker()
      : state_(std::make_shared<State>()), thread_([state = state_](std::stop_token stop) { run(*state, stop); }) {}
  ~Worker() { shutdown(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // False when the job was not queued (shut down, or the queue is full).
  bool post(Job job) {
    {
      std::lock_guard l(state_->mu);
      if (state_->closed) return false;
      if (state_->queue.size() >= kMaxQueued) {
        // One per control message of a flood: written at most once a second.
        zorvik::log::warn_repeated(kLogTarget, "queue full",
                                   "service-runtime request dropped: too many requests waiting");
        return false;
      }
      state_->queue.push_back(std::move(job));
    }
    state_->cv.notify_one();
    return true;
  }

  void shutdown() {
    std::size_t dropped = 0;
    {
      std::lock_guard l(state_->mu);
      if (state_->closed) return;
      state_->closed = true;
      dropped = state_->queue.size();
      state_->queue.clear();
    }
    if (dropped > 0)
      zorvik::log::warn(kLogTarget, "service-runtime requests dropped at stop", {{"count", std::to_string(dropped)}});
    // Shut down from one of its own jobs, the thread cannot wait for itself;
    // it holds the shared state and ends when that job returns.
    thread_ = zorvik::stop_and_join(std::move(thread_));
    zorvik::let_go_if_current(thread_);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Job> queue;
    bool closed = false;
  };

  static void run(State& state, const std::stop_token& stop) {
    while (true) {
      Job job;
      {
        std::unique_lock l(state.mu);
        if (!state.cv.wait(l, stop, [&] { return state.closed || !state.queue.empty(); }) || state.closed) return;
        job = std::move(state.queue.front());
        state.queue.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        zorvik::log::error(kLogTarget, std::string("service-runtime request failed: ") + e.what());
      }
    }
  }

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

ServiceRuntimeModule::ServiceRuntimeModule() = default;

ServiceRuntimeModule::~ServiceRuntimeModule() {
  if (worker_) worker_->shutdown();
}

Status ServiceRuntimeModule::init(zorvik_core::ModuleContext& ctx) {
  auto config = ZV_TRY(decode_service_runtime_config(ctx.profile()));
  service_name_ = effective_service_name(config);
  control_topic_ = ctx.topic({"service", "control", "request"});
  status_topic_ = ctx.topic({"service", "report", "status"});
  return {};
}

Status ServiceRuntimeModule::start(zorvik_core::ModuleContext& ctx) {
  if (worker_) worker_->shutdown();
  worker_ = std::make_shared<Worker>();
  std::shared_ptr<zorvik_core::transport::Transport> transport = ctx.transport();
  // The transport keeps the handlers, so they hold it weakly.
  std::weak_ptr<zorvik_core::transport::Transport> weak = transport;
  std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform = ctx.platform();

  transport->on_connect(zorvik_core::transport::make_connect_handler(
      [weak, platform, worker = worker_, service = service_name_, topic = status_topic_] {
        worker->post([weak, platform, service, topic] {
          auto status = platform->service_manager()->status(service);
          auto report = service_status_report(platform->os(), service, status ? *status : "unknown");
          auto live = weak.lock();
          if (!live) return;
          if (auto sent = live->publish(topic, report); !sent)
            zorvik::log::warn(kLogTarget, "service-runtime status publish failed: " + sent.error().message());
        });
      }));

  auto policy = std::make_shared<const zorvik_core::security::SecurityPolicy>(ctx.security().clone());
  return transport->subscribe(
      control_topic_,
      zorvik_core::transport::make_message_handler([policy, weak, platform, worker = worker_, service = service_name_,
                                                    topic = status_topic_](std::string_view, std::string_view payload) {
        // Checked here, in arrival order, so nonces and time windows are
        // judged as the messages came; only the service work is handed on.
        auto message = zorvik_core::security::parse_control_message(*policy, payload);
        if (!message) return;
        worker->post([weak, platform, service, topic, action = message->text()] {
          auto report = run_service_action(*platform, service, action);
          if (auto live = weak.lock()) (void)live->publish(topic, report);
        });
      }));
}

Status ServiceRuntimeModule::stop(zorvik_core::ModuleContext& ctx) {
  auto unsubscribed = ctx.transport()->unsubscribe(control_topic_);
  if (worker_) worker_->shutdown();
  return unsubscribed;
}

Result<bool> ServiceRuntimeModule::validate_managed_profile(const zorvik_core::Profile& candidate,
                                                            const zorvik_core::runtime::ConfigProvenance&) {
  auto config = ZV_TRY(decode_service_runtime_config(candidate));
  return effective_service_name(config) != service_name_;
}

Result<bool> ServiceRuntimeModule::apply_managed_profile(zorvik_core::ModuleContext&, const zorvik_core::Profile&,
                                                         const zorvik_core::runtime::ConfigProvenance&,
                                                         const zorvik_core::runtime::DetailReporter&) {
  return false;
}

Result<std::unique_ptr<zorvik_core::runtime::Module>> ServiceRuntimeModuleFactory::build(
    const zorvik_core::Profile&) const {
  return std::make_unique<ServiceRuntimeModule>();
}

Status ServiceRuntimeModuleFactory::validate_managed(const zorvik_core::Profile& candidate) const {
  return decode_init_sections(candidate);
}

Status ServiceRuntimeModuleFactory::decode_init_sections(const zorvik_core::Profile& profile) const {
  ZV_TRY(decode_service_runtime_config(profile));
  return {};
}

}  // namespace zorvik_agent
