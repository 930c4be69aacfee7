#include "ota/download/url_grants.hpp"

#include <algorithm>

namespace zorvik_agent::ota::download::url_grants {

void UrlGrantRegistry::grant_with_expiry(std::string_view deployment_id, std::string_view artifact_id,
                                         std::string_view url,
                                         std::optional<std::chrono::system_clock::time_point> expires_at) {
  Key key{std::string(deployment_id), std::string(artifact_id)};
  {
    std::lock_guard lock(grants_mutex_);
    grants_.insert_or_assign(key, UrlGrant{std::string(url), expires_at});
  }
  std::lock_guard lock(waiters_mutex_);
  std::erase_if(waiters_, [&](const auto& entry) {
    if (entry.first != key) return false;
    {
      std::lock_guard waiter_lock(entry.second->mutex);
      entry.second->url = std::string(url);
    }
    entry.second->cv.notify_one();
    return true;
  });
}

std::optional<std::string> UrlGrantRegistry::stored_url(const Key& key) {
  std::lock_guard lock(grants_mutex_);
  auto it = grants_.find(key);
  if (it == grants_.end()) return std::nullopt;
  const auto& g = it->second;
  if (!g.expires_at || *g.expires_at > std::chrono::system_clock::now() + kExpiryMargin) return g.url;
  grants_.erase(it);  // about to expire: wait for a fresh one
  return std::nullopt;
}

void UrlGrantRegistry::forget(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(waiters_mutex_);
  std::erase_if(waiters_, [&](const auto& entry) { return entry.second == waiter; });
}

std::optional<std::string> UrlGrantRegistry::wait_for(std::string_view deployment_id, std::string_view artifact_id,
                                                      std::chrono::milliseconds timeout) {
  Key key{std::string(deployment_id), std::string(artifact_id)};
  if (auto url = stored_url(key)) return url;

  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(waiters_mutex_);
    waiters_.emplace_back(key, waiter);
  }
  // A grant stored between the first look and the registration swept the
  // list before this waiter was on it: look once more.
  if (auto url = stored_url(key)) {
    forget(waiter);
    return url;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(waiter->mutex);
  while (!waiter->url) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      lock.unlock();
      forget(waiter);
      // A grant may have come between the last look and the removal.
      lock.lock();
      return waiter->url;
    }
    waiter->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kWakeBound));
  }
  return waiter->url;
}

std::size_t UrlGrantRegistry::waiting() const {
  std::lock_guard lock(waiters_mutex_);
  return waiters_.size();
}

std::size_t UrlGrantRegistry::stored() const {
  std::lock_guard lock(grants_mutex_);
  return grants_.size();
}

}  // namespace zorvik_agent::ota::download::url_grants
