#pragma once
// The prestager: a background thread that walks the queued deployment
// sessions over and over and downloads, verifies and stages their artefacts
// before the picker runs them, so that the run finds them staged. It only
// waits for URL grants the engine records; it never asks for one, runs a
// step, changes a session or reports. Every failure just leaves the artefact
// for the next pass or for the session run.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/stop_channel.hpp"
#include "ota/download/download.hpp"
#include "ota/download/url_grants.hpp"
#include "ota/state/state_store.hpp"
#include "runtime/storage.hpp"

namespace zorvik_agent::ota::prestage {

// The pause between passes: 5 + (bytes of the device id mod 10) seconds.
std::chrono::seconds pass_interval(std::string_view device_id);

struct PrestagerOptions {
  // None: pass_interval(device id).
  std::optional<std::chrono::milliseconds> pass_interval;
  // How long one artefact waits for its URL grant within a pass.
  std::chrono::milliseconds grant_wait{std::chrono::seconds(30)};
};

// The sending end of the prestager's stop channel. The thread looks for a
// stop at the start of each pass; a sender dropped without sending does not
// stop it.
class StopSender {
 public:
  struct State {
    zorvik::StopChannel stop;
    zorvik::WorkerRecord thread;
  };

  explicit StopSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void send();
  // For shutdown and tests: true once the thread has ended, false when
  // `timeout` passed first.
  bool wait_ended(std::chrono::nanoseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

class Prestager {
 public:
  // Starts the thread (its first pass at once) and returns its stop sender.
  // The staging folder is <root>/ota/staging; manifests are read from module
  // storage, bucket "ota-manifest".
  static StopSender start(std::shared_ptr<store::OtaStateStore> store,
                          std::shared_ptr<zorvik_core::runtime::Storage> storage,
                          std::shared_ptr<download::DataDownloader> downloader,
                          std::shared_ptr<url_grants::UrlGrantRegistry> grants, std::filesystem::path root,
                          std::string device_id, bool allow_insecure_http, PrestagerOptions options = {});

 private:
  Prestager() = default;
  // Runs passes until a stop is waiting at the start of one.
  void run(StopSender::State& stop) const;
  // Stages what one queued session's manifest needs; every failure ends
  // only this session's work.
  void session_pass(const std::string& deployment_id) const;

  std::shared_ptr<store::OtaStateStore> store_;
  std::shared_ptr<zorvik_core::runtime::Storage> storage_;
  std::shared_ptr<download::DataDownloader> downloader_;
  std::shared_ptr<url_grants::UrlGrantRegistry> grants_;
  std::filesystem::path root_;
  std::string device_id_;
  bool allow_insecure_http_ = false;
  PrestagerOptions options_;
};

}  // namespace zorvik_agent::ota::prestage
