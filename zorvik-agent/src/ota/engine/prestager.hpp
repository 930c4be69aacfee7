#pragma once
// The prestager: a background thread that walks the queued deployment
// sessions over and over and downloads, verifies and stages their artefacts
// before the picker runs them, so that the run finds them staged. It only
// waits for URL grants the engine records; it never asks for one, runs a
// step, changes a session or reports. Every failure just leaves the artefact
// for the next pass or for the session run.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ota/download/download.hpp"
#include "ota/download/url_grants.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/state/state_store.hpp"
#include "ota/windows/windows.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::ota::engine::prestage {

// The pause between passes: 5 + (bytes of the device id mod 10) seconds.
std::chrono::seconds pass_interval(std::string_view device_id);

struct PrestagerOptions {
  // None: pass_interval(device id).
  std::optional<std::chrono::milliseconds> pass_interval;
  // How long one artefact waits for its URL grant within a pass.
  std::chrono::milliseconds grant_wait{std::chrono::seconds(30)};
};

class Prestager {
 public:
  // Starts the thread (its first pass at once). The staging folder is
  // <root>/ota/staging; manifests are read from the state store, where the
  // intake keeps them. Throws std::system_error as std::thread does.
  static std::unique_ptr<Prestager> start(std::shared_ptr<state::OtaStateStore> store,
                                          std::shared_ptr<download::DataDownloader> downloader,
                                          std::shared_ptr<download::url_grants::UrlGrantRegistry> grants,
                                          std::filesystem::path root, std::string device_id, bool allow_insecure_http,
                                          PrestagerOptions options = {});
  // Stops and joins the thread.
  ~Prestager();
  Prestager(const Prestager&) = delete;
  Prestager& operator=(const Prestager&) = delete;

  // Asks the thread to end and waits for it: the pass in hand runs to its end
  // without waiting for grants or starting downloads (one already under way
  // is finished), and the pause after it is cut short.
  void stop();

 private:
  Prestager() = default;
  // What a pass shares among its sessions: the trust set, whether a newer
  // one is known, the standing windows.
  struct Pass {
    trust::signing::TrustSet trust;
    bool newer_trust_seen = false;
    std::vector<windows::MaintenanceWindow> windows;
  };
  // A queued session's manifest as verified in an earlier pass: while its
  // stored bytes and the trust set stay the same it is not verified again,
  // and once its artefacts were all found staged and protected that is not
  // written again either.
  struct Known {
    std::string manifest_sha256;
    manifest::Manifest plan;
    bool prestaged = false;
    // A window-gated plan found waiting for a window that opens then: no
    // pass before then reads the session again while the standing windows
    // and the trust set stay the same (the run stages what a skipped pass
    // would have).
    std::optional<zorvik::SystemTime> waits_until;
  };

  // Runs passes until stopped.
  void run();
  // Stages what one queued session's manifest needs; every failure ends
  // only this session's work.
  void session_pass(const Pass& pass, const std::string& deployment_id);
  // The session's verified manifest: the one remembered when its bytes are
  // the same, else checked now (and remembered); none when it does not verify.
  const Known* verified(const Pass& pass, const std::string& deployment_id, const std::string& bytes);
  // Waits up to `timeout` for a grant, in slices, so that a stop is seen.
  std::optional<std::string> wait_for_grant(const std::string& deployment_id, const std::string& artifact_id);
  bool stopping();

  std::shared_ptr<state::OtaStateStore> store_;
  std::shared_ptr<download::DataDownloader> downloader_;
  std::shared_ptr<download::url_grants::UrlGrantRegistry> grants_;
  std::filesystem::path root_;
  std::string device_id_;
  bool allow_insecure_http_ = false;
  PrestagerOptions options_;

  // The prestager thread's own: what earlier passes verified, and the trust
  // set they verified against (entries go when it changes).
  std::map<std::string, Known, std::less<>> known_;
  std::optional<trust::signing::TrustSet> known_trust_;
  // The standing windows the entries' waits were computed with.
  std::vector<windows::MaintenanceWindow> known_windows_;
  // The verdict of a pass that is not remembered (code-signing trust).
  Known scratch_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zorvik_agent::ota::engine::prestage
