// Upload grants for step logs and the HTTPS PUT of a gzip body.

#include <algorithm>

#include "http/client.hpp"
#include "ota/diagnostics/diagnostics.hpp"

namespace zorvik_agent::ota::diagnostics {

void LogUploadGrantRegistry::grant(const std::string& deployment_id, const std::string& step_id, std::int32_t attempt,
                                   const LogUploadGrant& g) {
  Key key{deployment_id, step_id, attempt};
  {
    std::lock_guard lock(grants_mutex_);
    grants_[key] = g;
  }
  std::vector<std::shared_ptr<Slot>> woken;
  {
    std::lock_guard lock(waiters_mutex_);
    auto mine = std::stable_partition(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.key != key; });
    for (auto it = mine; it != waiters_.end(); ++it) woken.push_back(std::move(it->slot));
    waiters_.erase(mine, waiters_.end());
  }
  for (auto& slot : woken) {
    {
      std::lock_guard lock(slot->mutex);
      slot->grant = g;
    }
    slot->cv.notify_all();
  }
}

std::optional<LogUploadGrant> LogUploadGrantRegistry::latest(const std::string& deployment_id,
                                                             const std::string& step_id, std::int32_t attempt) const {
  std::lock_guard lock(grants_mutex_);
  auto it = grants_.find(Key{deployment_id, step_id, attempt});
  if (it == grants_.end()) return std::nullopt;
  return it->second;
}

std::optional<LogUploadGrant> LogUploadGrantRegistry::wait_for_next(const std::string& deployment_id,
                                                                    const std::string& step_id, std::int32_t attempt,
                                                                    std::chrono::milliseconds timeout) {
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(waiters_mutex_);
    waiters_.push_back({Key{deployment_id, step_id, attempt}, slot});
  }
  std::optional<LogUploadGrant> got;
  {
    std::unique_lock lock(slot->mutex);
    slot->cv.wait_for(lock, timeout, [&] { return slot->grant.has_value(); });
    got = slot->grant;
  }
  if (got) return got;
  bool still_waiting = false;
  {
    std::lock_guard lock(waiters_mutex_);
    still_waiting = std::erase_if(waiters_, [&](const Waiter& w) { return w.slot == slot; }) > 0;
  }
  if (still_waiting) return std::nullopt;
  // A grant took this waiter off the list after the wait ended: its copy is
  // on the way.
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->grant.has_value(); });
  return slot->grant;
}

Status HttpsBundlePutClient::put(std::string_view url, std::string_view body) {
  auto client = zorvik_core::http::HttpClient::create({});
  if (!client) return std::unexpected(std::move(client.error()).context("diagnostics PUT"));
  zorvik_core::http::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.body = body;
  request.content_type = "application/gzip";
  request.body_limit = 64 * 1024;
  auto response = (*client)->send(request);
  if (!response) return std::unexpected(std::move(response.error()).context("diagnostics PUT"));
  if (response->status >= 400)
    return std::unexpected(
        zorvik::Error(zorvik_core::http::status_text(response->status)).context("diagnostics PUT status"));
  return {};
}

}  // namespace zorvik_agent::ota::diagnostics
