#include "ota/engine/prestager.hpp"

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/download/fetch.hpp"
#include "ota/manifest/parse.hpp"
#include "ota/windows/windows.hpp"

namespace zorvik_agent::ota::prestage {

namespace {

constexpr std::string_view kTarget = "ota::prestage";
constexpr std::string_view kManifestBucket = "ota-manifest";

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

void StopSender::send() {
  state_->stop.send();
}

bool StopSender::wait_ended(std::chrono::nanoseconds timeout) const {
  return state_->thread.wait_finished(timeout);
}

StopSender Prestager::start(std::shared_ptr<store::OtaStateStore> store,
                            std::shared_ptr<zorvik_core::runtime::Storage> storage,
                            std::shared_ptr<download::DataDownloader> downloader,
                            std::shared_ptr<url_grants::UrlGrantRegistry> grants, std::filesystem::path root,
                            std::string device_id, bool allow_insecure_http, PrestagerOptions options) {
  Prestager p;
  p.store_ = std::move(store);
  p.storage_ = std::move(storage);
  p.downloader_ = std::move(downloader);
  p.grants_ = std::move(grants);
  p.root_ = std::move(root);
  p.device_id_ = std::move(device_id);
  p.allow_insecure_http_ = allow_insecure_http;
  p.options_ = options;

  auto state = std::make_shared<StopSender::State>();
  try {
    std::thread([p = std::move(p), state] {
      p.run(*state);
      state->thread.mark_finished();
    }).detach();
  } catch (const std::system_error&) {
    zorvik::log::error(kTarget, "failed to spawn thread");
    std::abort();
  }
  return StopSender(std::move(state));
}

void Prestager::run(StopSender::State& stop) const {
  const auto interval = options_.pass_interval.value_or(pass_interval(device_id_));
  for (;;) {
    if (stop.stop.try_receive()) return;
    if (auto queued = store_->list_queued_sessions()) {
      for (const auto& deployment_id : *queued) {
        try {
          session_pass(deployment_id);
        } catch (const std::exception&) {
          // only this session's work ends; the next pass tries again
        }
      }
    }
    std::this_thread::sleep_for(interval);
  }
}

void Prestager::session_pass(const std::string& deployment_id) const {
  auto bytes = storage_->get(kManifestBucket, deployment_id);
  if (!bytes) return;
  auto must_sync = store_->must_sync_trust_before_verify(deployment_id);
  if (!must_sync || *must_sync) return;
  auto trust = store_->trust()->load_trust_set();
  if (!trust) return;
  auto parsed = manifest::parse_and_verify(*bytes, *trust);
  if (!parsed) return;
  const manifest::Manifest& plan = *parsed;
  auto standing = windows::load_standing_windows(*store_);
  const auto windows = standing ? std::move(*standing) : std::vector<windows::MaintenanceWindow>{};

  if (window_gated(plan)) {
    auto session = store_->get_session(deployment_id);
    if (!session || !*session) return;
    auto held = store_->list_held_exempt_ranges(deployment_id);
    if (!held) return;
    const auto decision = windows::evaluate_window_gate(
        zorvik::now(), device_id_, windows, plan, windows::parse_queued_at((*session)->queued_at),
        windows::parse_started_at((*session)->started_at), false, *held);
    if (!decision.allow || decision.awaiting_window) return;
  }

  const std::filesystem::path staging = root_ / "ota" / "staging";
  for (const manifest::ArtifactBlock* block : artifact_blocks(plan)) {
    auto staged = store_->get_staged_artifact(block->sha256);
    if (!staged) return;  // the store is failing: leave the rest to a later pass
    if (*staged) continue;

    const std::string step_id = step_of(plan, block->artifact_id);
    auto url = grants_->wait_for(deployment_id, block->artifact_id, options_.grant_wait);
    if (!url) {
      zorvik::log::debug(kTarget, "prestage: no artifact_url grant within timeout, skipping for this tick",
                         {{"deployment_id", deployment_id}, {"artifact_id", block->artifact_id}, {"step_id", step_id}});
      continue;
    }
    auto fetched = download::download_verified_artifact_for_session(*downloader_, *store_, *trust, staging, *block,
                                                                    *url, allow_insecure_http_, deployment_id);
    if (fetched) (void)download::verify_artifact_block(*block, fetched->digest, *trust);
  }
  (void)store_->protect_staged_for_session(deployment_id);
}

}  // namespace zorvik_agent::ota::prestage
