#include "ota/engine/prestager.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/download/fetch.hpp"
#include "ota/manifest/parse.hpp"
#include "ota/windows/windows.hpp"

namespace zorvik_agent::ota::engine::prestage {

namespace {

constexpr std::string_view kTarget = "ota::prestage";

// Every artefact block of the manifest in manifest order: per step its
// `artifact`, its `artifacts`, then its module's artefact.
std::vector<const manifest::ArtifactBlock*> artifact_blocks(const manifest::Manifest& m) {
  std::vector<const manifest::ArtifactBlock*> out;
  for (const auto& component : m.components) {
    for (const auto& step : component.steps) {
      if (step.artifact) out.push_back(&*step.artifact);
      if (step.artifacts)
        for (const auto& block : *step.artifacts) out.push_back(&block);
      if (step.module && step.module->artifact) out.push_back(&*step.module->artifact);
    }
  }
  return out;
}

bool step_uses(const manifest::Step& step, std::string_view artifact_id) {
  if (step.artifact && step.artifact->artifact_id == artifact_id) return true;
  if (step.artifacts)
    for (const auto& block : *step.artifacts)
      if (block.artifact_id == artifact_id) return true;
  return step.module && step.module->artifact && step.module->artifact->artifact_id == artifact_id;
}

// The first step in manifest order that uses the artefact; "prestage" when none does.
std::string step_of(const manifest::Manifest& m, std::string_view artifact_id) {
  for (const auto& component : m.components)
    for (const auto& step : component.steps)
      if (step_uses(step, artifact_id)) return step.step_id;
  return "prestage";
}

// The policies the window gate acts on.
bool window_gated(const manifest::Manifest& m) {
  const std::string policy = zorvik::ascii_lower(m.window_policy.value_or("anytime"));
  return policy == "next_window" || policy == "window_only";
}

}  // namespace

std::chrono::seconds pass_interval(std::string_view device_id) {
  return std::chrono::seconds(5 + device_id.size() % 10);
}

std::unique_ptr<Prestager> Prestager::start(std::shared_ptr<state::OtaStateStore> store,
                                            std::shared_ptr<download::DataDownloader> downloader,
                                            std::shared_ptr<download::url_grants::UrlGrantRegistry> grants,
                                            std::filesystem::path root, std::string device_id, bool allow_insecure_http,
                                            PrestagerOptions options) {
  std::unique_ptr<Prestager> p(new Prestager());
  p->store_ = std::move(store);
  p->downloader_ = std::move(downloader);
  p->grants_ = std::move(grants);
  p->root_ = std::move(root);
  p->device_id_ = std::move(device_id);
  p->allow_insecure_http_ = allow_insecure_http;
  p->options_ = options;
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

Prestager::~Prestager() {
  stop();
}

void Prestager::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Prestager::stopping() {
  std::lock_guard lock(mu_);
  return stop_;
}

void Prestager::run() {
  const auto interval = options_.pass_interval.value_or(pass_interval(device_id_));
  for (;;) {
    if (stopping()) return;
    auto queued = store_->list_queued_sessions();
    auto trust = queued ? store_->trust()->load_trust_set() : zorvik::Result<trust::signing::TrustSet>();
    auto newer = queued && trust ? store_->trust()->newer_trust_version_seen() : zorvik::Result<bool>(false);
    if (queued && trust && newer) {
      // Sessions no longer queued are forgotten; so is everything once the
      // trust set changed.
      if (!known_trust_ || !trust::signing::same_signing_trust(*known_trust_, *trust)) known_.clear();
      const std::set<std::string, std::less<>> live(queued->begin(), queued->end());
      std::erase_if(known_, [&](const auto& entry) { return !live.contains(entry.first); });
      known_trust_ = *trust;

      Pass pass{std::move(*trust), *newer, {}};
      if (auto standing = windows::load_standing_windows(*store_)) pass.windows = std::move(*standing);
      if (pass.windows != known_windows_) {
        for (auto& entry : known_) entry.second.waits_until.reset();
        known_windows_ = pass.windows;
      }
      for (const auto& deployment_id : *queued) {
        try {
          session_pass(pass, deployment_id);
        } catch (const std::exception&) {
          // only this session's work ends; the next pass tries again
        }
      }
    }
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, interval, [&] { return stop_; })) return;
  }
}

std::optional<std::string> Prestager::wait_for_grant(const std::string& deployment_id, const std::string& artifact_id) {
  constexpr std::chrono::milliseconds kSlice{250};
  const auto deadline = std::chrono::steady_clock::now() + options_.grant_wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero() || stopping()) return std::nullopt;
    if (auto url = grants_->wait_for(deployment_id, artifact_id, std::min(left, kSlice))) return url;
  }
}

const Prestager::Known* Prestager::verified(const Pass& pass, const std::string& deployment_id,
                                            const std::string& bytes) {
  std::string digest = zorvik::sha256_hex(bytes);
  if (auto it = known_.find(deployment_id); it != known_.end()) {
    if (it->second.manifest_sha256 == digest) return &it->second;
    known_.erase(it);
  }
  auto parsed = manifest::parse_and_verify(bytes, pass.trust);
  if (!parsed) return nullptr;
  // Only what verified against a set that may be compared is remembered.
  if (pass.trust.codesign) {
    scratch_ = Known{std::move(digest), std::move(*parsed), false, std::nullopt};
    return &scratch_;
  }
  return &(known_[deployment_id] = Known{std::move(digest), std::move(*parsed), false, std::nullopt});
}

void Prestager::session_pass(const Pass& pass, const std::string& deployment_id) {
  // A session waiting for its window is left alone until it opens: its
  // manifest is not even read (one changed meanwhile is seen then).
  if (auto it = known_.find(deployment_id);
      it != known_.end() && it->second.waits_until && zorvik::now() < *it->second.waits_until)
    return;
  auto bytes = store_->get_manifest(deployment_id);
  if (!bytes || !*bytes) return;
  // The check per session is needed only while the cloud holds a newer set.
  if (pass.newer_trust_seen) {
    auto must_sync = store_->must_sync_trust_before_verify(deployment_id);
    if (!must_sync || *must_sync) return;
  }
  const Known* known = verified(pass, deployment_id, **bytes);
  if (!known) return;
  if (known->waits_until && zorvik::now() < *known->waits_until) return;
  const manifest::Manifest& plan = known->plan;
  const auto& trust = pass.trust;
  const auto& windows = pass.windows;

  if (window_gated(plan)) {
    auto session = store_->get_session(deployment_id);
    if (!session || !*session) return;
    auto held = store_->list_held_exempt_ranges(deployment_id);
    if (!held) return;
    const auto decision = windows::evaluate_window_gate(
        zorvik::now(), device_id_, windows, plan, windows::parse_queued_at((*session)->queued_at),
        windows::parse_started_at((*session)->started_at), false, *held);
    if (!decision.allow || decision.awaiting_window) {
      if (auto it = known_.find(deployment_id); it != known_.end() && &it->second == known)
        it->second.waits_until = decision.awaiting_window ? decision.next_window_at : std::nullopt;
      return;
    }
  }

  const std::filesystem::path staging = root_ / "ota" / "staging";
  bool all_staged = true;
  for (const manifest::ArtifactBlock* block : artifact_blocks(plan)) {
    auto staged = store_->get_staged_artifact(block->sha256);
    if (!staged) return;  // the store is failing: leave the rest to a later pass
    if (*staged) continue;
    all_staged = false;

    const std::string step_id = step_of(plan, block->artifact_id);
    auto url = wait_for_grant(deployment_id, block->artifact_id);
    if (!url) {
      zorvik::log::debug(kTarget, "prestage: no artifact_url grant within timeout, skipping for this tick",
                         {{"deployment_id", deployment_id}, {"artifact_id", block->artifact_id}, {"step_id", step_id}});
      continue;
    }
    if (stopping()) continue;  // the pass ends without starting a download
    auto fetched = download::download_verified_artifact_for_session(*downloader_, *store_, trust, staging, *block, *url,
                                                                    allow_insecure_http_, deployment_id);
    if (fetched) (void)download::verify_artifact_block(*block, fetched->digest, trust);
  }
  // Once every artefact was found staged and protected, a later pass that
  // finds them all staged again has nothing to write.
  if (all_staged && known->prestaged) return;
  const bool protected_now = store_->protect_staged_for_session(deployment_id).has_value();
  if (auto it = known_.find(deployment_id); it != known_.end() && &it->second == known)
    it->second.prestaged = all_staged && protected_now;
}

}  // namespace zorvik_agent::ota::engine::prestage
