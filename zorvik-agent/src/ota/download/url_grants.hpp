#pragma once
// Short-lived artefact download URLs granted by the cloud, keyed by
// (deployment id, artefact id), and the threads waiting for them. The grant
// handler puts every grant in; a thread that needs a URL waits for one with a
// time limit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik_agent::ota::download::url_grants {

struct UrlGrant {
  std::string url;
  std::optional<std::chrono::system_clock::time_point> expires_at;
};

class UrlGrantRegistry {
 public:
  // A stored grant expiring sooner than this is not handed out.
  static constexpr std::chrono::seconds kExpiryMargin{60};
  // A waiter looks at its slot at least this often.
  static constexpr std::chrono::milliseconds kWakeBound{100};

  // Records the grant (replacing an earlier one for the pair) and releases
  // every thread waiting for the pair.
  void grant_with_expiry(std::string_view deployment_id, std::string_view artifact_id, std::string_view url,
                         std::optional<std::chrono::system_clock::time_point> expires_at);

  // The URL of a usable grant for the pair: a stored one that does not
  // expire within the margin (one that does is dropped), else the next one
  // granted within `timeout`; none when the timeout passed first.
  std::optional<std::string> wait_for(std::string_view deployment_id, std::string_view artifact_id,
                                      std::chrono::milliseconds timeout);

  // How many threads are waiting, and how many grants are stored.
  std::size_t waiting() const;
  std::size_t stored() const;

 private:
  using Key = std::pair<std::string, std::string>;  // (deployment id, artefact id)
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::string> url;
  };

  // A usable stored grant for the key; one about to expire is dropped.
  std::optional<std::string> stored_url(const Key& key);
  // Takes the waiter off the list if it is still there.
  void forget(const std::shared_ptr<Waiter>& waiter);

  // Never held together: each is released before the other is taken. A
  // waiter's own lock is taken under waiters_mutex_, never the other way.
  mutable std::mutex grants_mutex_;
  std::map<Key, UrlGrant> grants_;
  mutable std::mutex waiters_mutex_;
  std::vector<std::pair<Key, std::shared_ptr<Waiter>>> waiters_;
};

}  // namespace zorvik_agent::ota::download::url_grants
