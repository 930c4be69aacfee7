#include "node/control/control_service.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "managed_config/permits.hpp"
#include "node/registry/registry.hpp"
#include "node/scheduler/scheduler.hpp"
#include "node/service/dispatcher.hpp"
#include "transport/transport.hpp"

namespace zorvik_agent::node::control {

namespace {

constexpr const char* kTarget = "zorvik_agent::node_control";
constexpr const char* kDeferred = "node control deferred during managed configuration restart";

using zorvik::Json;
using zorvik_core::managed_config::begin_application_operation;

const Json* member(const Json& message, std::string_view name) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(name);
  return it == message.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& message, std::string_view name) {
  const Json* value = member(message, name);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool has_invoke_members(const Json& message) {
  return member(message, "domain") && member(message, "op") && member(message, "request_id");
}

// A JSON integer that a signed 64-bit value holds; fractions never pass.
std::optional<std::int64_t> signed_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

bool DedupCache::admit(std::string_view request_id, Clock::time_point now) {
  while (!by_age_.empty() && now - by_age_.front().first >= kTtl) {
    // An entry forgotten and admitted again since is younger than this one.
    if (auto it = first_seen_.find(by_age_.front().second);
        it != first_seen_.end() && it->second == by_age_.front().first)
      first_seen_.erase(it);
    by_age_.pop_front();
  }
  auto [entry, inserted] = first_seen_.try_emplace(std::string(request_id), now);
  if (inserted) by_age_.emplace_back(now, entry->first);
  return inserted;
}

void DedupCache::forget(std::string_view request_id) {
  if (auto it = first_seen_.find(std::string(request_id)); it != first_seen_.end()) first_seen_.erase(it);
}

std::string unknown_kind_warning(const Json& message) {
  const std::string* kind = text_member(message, "kind");
  return "unknown node control kind: " + (kind ? "Some(" + zorvik::quoted(*kind) + ")" : std::string("None"));
}

NodeControlService::NodeControlService(std::shared_ptr<node::NodeDispatcher> dispatcher,
                                       std::shared_ptr<node::scheduler::NodeScheduler> scheduler,
                                       std::shared_ptr<NodeInvokeStore> store, std::filesystem::path base_dir,
                                       std::string device_id, std::string result_topic)
    : dispatcher_(std::move(dispatcher)),
      scheduler_(std::move(scheduler)),
      store_(std::move(store)),
      base_dir_(std::move(base_dir)),
      device_id_(std::move(device_id)),
      result_topic_(std::move(result_topic)),
      guard_(std::make_unique<Guard>()) {}

NodeControlService::NodeControlService(NodeControlService&&) noexcept = default;
NodeControlService& NodeControlService::operator=(NodeControlService&&) noexcept = default;
NodeControlService::~NodeControlService() = default;

NodeControlService NodeControlService::with_direct_publish(
    std::shared_ptr<zorvik_core::transport::Transport> transport) && {
  direct_ = std::move(transport);
  return std::move(*this);
}

NodeControlService NodeControlService::with_result_limit(std::size_t bytes) && {
  result_limit_ = bytes == 0 ? kDefaultResultLimit : bytes;
  return std::move(*this);
}

bool NodeControlService::is_invoke(const Json& message) {
  const Json* kind = member(message, "kind");
  if (kind && kind->is_string()) return kind->get_ref<const std::string&>() == "invoke";
  return has_invoke_members(message);
}

void NodeControlService::handle(const Json& message) {
  auto permit = begin_application_operation("node_control::handle");
  if (!permit) {
    zorvik::log::info(kTarget, kDeferred);
    return;
  }
  const std::string* kind = text_member(message, "kind");
  if (kind) {
    if (*kind == "invoke") {
      if (auto command = accept_invoke(message)) run_invoke(*command);
    } else if (*kind == "schedule.upsert") {
      schedule_upsert(message);
    } else if (*kind == "schedule.remove") {
      schedule_remove(message);
    } else if (*kind == "enable" || *kind == "disable") {
      set_enabled(message, *kind == "enable");
    } else {
      zorvik::log::warn(kTarget, unknown_kind_warning(message));
    }
    return;
  }
  if (has_invoke_members(message)) {
    if (auto command = accept_invoke(message)) run_invoke(*command);
    return;
  }
  zorvik::log::warn(kTarget, unknown_kind_warning(message));
}

void NodeControlService::schedule_upsert(const Json& message) {
  const std::string* id = text_member(message, "id");
  const std::string* domain = text_member(message, "domain");
  const std::string* op = text_member(message, "op");
  auto interval = signed_integer(member(message, "interval_secs"));
  if (!id || !domain || !op || !interval) {
    zorvik::log::warn(kTarget, "node control: malformed schedule.upsert");
    return;
  }
  const Json* params = member(message, "params");
  std::string params_json = params ? params->dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
  (void)scheduler_->upsert(*id, *domain, *op, params_json, *interval);
}

void NodeControlService::schedule_remove(const Json& message) {
  if (const std::string* id = text_member(message, "id")) (void)scheduler_->remove(*id);
}

void NodeControlService::set_enabled(const Json& message, bool enabled) {
  const std::string* domain = text_member(message, "domain");
  if (!domain) return;
  auto registry = zorvik_agent::node::registry::Registry::open(base_dir_ / "data" / "registry.db");
  if (!registry) return;
  (void)registry->set_enabled(*domain, enabled);
}

std::optional<node_abi::InvokeCommand> NodeControlService::accept_invoke(const Json& message) {
  auto permit = begin_application_operation("node_control::accept_invoke");
  if (!permit) {
    zorvik::log::info(kTarget, kDeferred);
    return std::nullopt;
  }
  auto read = node_abi::from_json_value<node_abi::InvokeCommand>(message);
  if (!read) {
    zorvik::log::warn(kTarget, "node control: invoke body is not an InvokeCommand");
    return std::nullopt;
  }
  node_abi::InvokeCommand command = std::move(*read);
  command.context = node_abi::InvokeContext::control();
  const std::string& id = command.request_id;

  bool admitted;
  {
    std::lock_guard lock(guard_->mutex);
    admitted = guard_->cache.admit(id, DedupCache::Clock::now());
  }
  if (!admitted) {
    auto known = store_->node_invoke_lookup(id);
    if (known && known->kind == NodeInvokeDedupState::Kind::SeenWithResult) {
      zorvik::log::info(kTarget,
                        fmt::format("node control: dropping duplicate invoke {} (in-memory), re-publishing recorded "
                                    "result",
                                    id));
      republish_result(fit_result(command, std::move(known->result_json)));
    } else {
      zorvik::log::info(
          kTarget, fmt::format("node control: dropping duplicate invoke {} (in-memory, no recorded result yet)", id));
    }
    return std::nullopt;
  }

  auto known = store_->node_invoke_lookup(id);
  if (!known) {
    zorvik::log::warn(kTarget, fmt::format("node control: dedup lookup for {} failed, invoking anyway: {}", id,
                                           known.error().message()));
  } else if (known->kind == NodeInvokeDedupState::Kind::SeenWithResult) {
    zorvik::log::info(
        kTarget,
        fmt::format("node control: dropping duplicate invoke {} (durable), re-publishing recorded result", id));
    republish_result(fit_result(command, std::move(known->result_json)));
    return std::nullopt;
  } else if (known->kind == NodeInvokeDedupState::Kind::SeenNoResult) {
    zorvik::log::warn(kTarget, fmt::format("node control: {} was in-flight at last restart, re-executing once", id));
  }

  if (auto seen = store_->node_invoke_admit(id, kDedupRetentionDays); !seen) {
    zorvik::log::warn(kTarget,
                      fmt::format("node control: failed to record invoke seen for {}: {}", id, seen.error().message()));
  }
  return command;
}

void NodeControlService::run_invoke(const node_abi::InvokeCommand& command) {
  auto permit = begin_application_operation("node_control::run_invoke");
  if (!permit) {
    zorvik::log::info(kTarget, kDeferred);
    return;
  }
  complete_invoke(command, dispatcher_->invoke_with_timeout(command, node::NodeDispatcher::kDefaultLimit));
}

std::string NodeControlService::fit_result(const node_abi::InvokeCommand& command, std::string result_json) const {
  if (result_json.size() <= result_limit_) return result_json;
  // Neither published nor recorded as it is: the caller learns why instead.
  const std::size_t size = result_json.size();
  zorvik::log::warn(kTarget, fmt::format("node control: result for {} of {} bytes replaced: over the {}-byte "
                                         "publish limit",
                                         command.request_id, size, result_limit_));
  return node_abi::to_json(node::result(
      command, node_abi::return_code::kHostFailure,
      fmt::format("node result of {} bytes exceeds the {}-byte publish limit; not delivered", size, result_limit_)));
}

void NodeControlService::start_invoke(const std::shared_ptr<NodeControlService>& service,
                                      node_abi::InvokeCommand command) {
  auto permit = begin_application_operation("node_control::run_invoke");
  if (!permit) {
    zorvik::log::info(kTarget, kDeferred);
    return;
  }
  // Held until the answer is out, as while the command waited on a thread.
  auto held = std::make_shared<zorvik_core::managed_config::ApplicationOperationPermit>(std::move(*permit));
  auto refused = service->dispatcher_->submit(command, node::NodeDispatcher::kDefaultLimit,
                                              [service, command, held](node_abi::InvokeResult result) {
                                                service->complete_invoke(command, std::move(result));
                                              });
  if (refused) service->answer_busy(command, std::move(*refused));
}

void NodeControlService::answer_busy(const node_abi::InvokeCommand& command, node_abi::InvokeResult result) {
  const std::string& id = command.request_id;
  // Not recorded, and the request id is free again: a later delivery of the
  // same request runs instead of getting this answer back.
  {
    std::lock_guard lock(guard_->mutex);
    guard_->cache.forget(id);
  }
  if (auto forgot = store_->node_invoke_forget(id); !forgot)
    zorvik::log::warn(kTarget, fmt::format("node control: claim of refused invoke {} not released: {}", id,
                                           forgot.error().message()));
  zorvik::log::warn(kTarget, fmt::format("node control: invoke {} refused: {}", id, result.return_message));
  // Queued for the outbox, never published on this thread, which receives
  // the messages.
  std::string result_json = node_abi::to_json(result);
  auto tenant = store_->tenant_stamp(device_id_);
  auto queued = store_->outbox()->outbox_insert(result_topic_, result_json, tenant, std::nullopt, false);
  if (queued) return;
  zorvik::log::error(kTarget, fmt::format("node control: result for {} not queued, publishing from memory: {}", id,
                                          queued.error().message()));
  if (!direct_) return;
  if (auto sent = direct_->publish(result_topic_, result_json); !sent)
    zorvik::log::error(kTarget,
                       fmt::format("node control: result for {} lost: publish failed: {}", id, sent.error().message()));
}

void NodeControlService::complete_invoke(const node_abi::InvokeCommand& command, node_abi::InvokeResult result) {
  const std::string& id = command.request_id;
  std::string result_json = fit_result(command, node_abi::to_json(result));
  auto tenant = store_->tenant_stamp(device_id_);
  bool direct = direct_ && direct_->is_connected();
  std::chrono::nanoseconds hold = direct ? std::chrono::nanoseconds(kDirectHold) : std::chrono::nanoseconds::zero();

  auto row = store_->node_invoke_complete(id, result_json, result_topic_, tenant, hold);
  if (!row) {
    zorvik::log::warn(
        kTarget, fmt::format("node control: failed to record invoke result for {}: {}", id, row.error().message()));
    if (auto recorded = store_->node_invoke_record_result(id, result_json); !recorded)
      zorvik::log::warn(kTarget, fmt::format("node control: failed to record invoke result for {} again: {}", id,
                                             recorded.error().message()));
    auto queued = store_->outbox()->outbox_insert(result_topic_, result_json, tenant, std::nullopt, false);
    if (queued) return;
    zorvik::log::error(kTarget, fmt::format("node control: result for {} not queued, publishing from memory: {}", id,
                                            queued.error().message()));
    if (!direct_) {
      zorvik::log::error(kTarget, fmt::format("node control: result for {} lost: no transport to publish it", id));
      return;
    }
    auto sent = direct_->publish_confirmed(result_topic_, result_json, kPublishTimeout);
    if (!sent)
      zorvik::log::error(
          kTarget, fmt::format("node control: result for {} lost: publish failed: {}", id, sent.error().message()));
    return;
  }
  if (!direct) return;  // due at once: the outbox drainer sends it

  if (auto sent = direct_->publish_confirmed(result_topic_, result_json, kPublishTimeout); sent) {
    // Retired as written above, without reading it back, and as the drainer
    // retires: the commit does not wait for the disk (lost to a power cut,
    // the result is sent once more).
    outbox::OutboxRow sent_row;
    sent_row.id = *row;
    sent_row.topic = result_topic_;
    sent_row.payload = std::move(result_json);
    if (auto cleared = store_->outbox()->outbox_mark_published_rows(std::span(&sent_row, 1)); !cleared) {
      zorvik::log::warn(kTarget, fmt::format("node control: published result for {} not cleared from the outbox: {}",
                                             id, cleared.error().message()));
    }
  } else {
    zorvik::log::info(kTarget,
                      fmt::format("node control: result for {} left to the outbox: {}", id, sent.error().message()));
    if (auto released = store_->outbox()->outbox_release(*row); !released) {
      zorvik::log::warn(
          kTarget, fmt::format("node control: held result for {} not released: {}", id, released.error().message()));
    }
  }
}

void NodeControlService::republish_result(std::string_view result_json) {
  auto tenant = store_->tenant_stamp(device_id_);
  if (auto queued = store_->outbox()->outbox_insert(result_topic_, result_json, tenant, std::nullopt, false); !queued)
    zorvik::log::error(kTarget,
                       fmt::format("node control: recorded result not queued again: {}", queued.error().message()));
}

}  // namespace zorvik_agent::node::control
