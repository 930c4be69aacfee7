#pragma once
// Node plug-ins shipped beside the agent: <root>/bundled-nodes/index.json
// lists them, each file sits in <root>/bundled-nodes under its artefact's
// file name. A pass decides per listed node whether to install it (with the
// same trust checks as a deployed plug-in), leave it, or wait for trust, and
// records the outcome in state.db; a worker runs passes at OTA start while
// some node waits for trust.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "artifact/artifact_block.hpp"
#include "common/error.hpp"
#include "common/workers.hpp"
#include "node/bundled/bundled_store.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik {
struct JsonNode;
}

namespace zorvik_agent::node::bundled {

inline constexpr std::uint64_t kMaxIndexBytes = 1048576;
inline constexpr std::size_t kMaxNodes = 64;
inline constexpr std::uint64_t kMaxArtifactBytes = 536870912;

// One listed plug-in. All three members required, no others.
struct BundledNode {
  std::string domain;        // what the plug-in must register as
  std::string node_version;  // compared as a semantic version
  artifact::ArtifactBlock artifact;
  bool operator==(const BundledNode&) const = default;

  static zorvik::Result<BundledNode> read(const zorvik::JsonNode& node);
};

// index.json: both members required, no others.
struct Index {
  std::uint32_t schema = 0;
  std::vector<BundledNode> nodes;
  bool operator==(const Index&) const = default;

  static zorvik::Result<Index> read(const zorvik::JsonNode& node);
  // The JSON text read as an Index (an object, or an array of the members).
  static zorvik::Result<Index> parse(std::string_view text);
};

// What a pass did with one listed node.
struct Outcome {
  enum class Kind {
    Installed,         // installed by this pass
    AlreadyInstalled,  // the registry's install record has this digest
    NewerInstalled,    // the registered version is not older
    Settled,           // installed by an earlier pass, since removed or replaced
    WaitingForTrust,   // no usable trust yet; `text` says why
    Rejected,          // cannot be installed; `text` says why
  };
  Kind kind = Kind::Rejected;
  std::string text;
  bool operator==(const Outcome&) const = default;

  // "Installed", "AlreadyInstalled", ...
  std::string_view name() const;
};

// How installations introspect plug-ins.
struct InstallOptions {
  // The agent program run as `__node-introspect`; the running one when none.
  std::optional<std::filesystem::path> agent_executable;
};

// One pass over the index: (domain, outcome) in index order, each outcome
// recorded and logged, `on_installed` called after each installation. An
// absent index gives an empty list; an index that cannot be read, is over
// 1 MiB, does not parse, has another schema than 1 or lists more than 64
// nodes fails the pass.
zorvik::Result<std::vector<std::pair<std::string, Outcome>>> run_pass_with(BundledNodeStore& store,
                                                                           const std::filesystem::path& root,
                                                                           const std::function<void()>& on_installed,
                                                                           const InstallOptions& options = {});

// Copies the listed file into `staging` (as `sha`), checks its digest against
// the block under `trust` and installs it under <root>/dll with "bundled" as
// source and the listed domain as the expected one.
zorvik::Status install_one_with(BundledNodeStore& store, const std::filesystem::path& root, const BundledNode& node,
                                std::string_view sha, const trust::signing::TrustSet& trust,
                                const std::filesystem::path& staging, const InstallOptions& options = {});

struct WorkerOptions {
  // Run between two passes; unset, the worker waits five seconds (cut short
  // by its stop, which ends it).
  std::function<void()> pause;
  std::uint32_t max_passes = 120;
  InstallOptions install;
};

// The worker's loop on the calling thread: passes while some node waits for
// trust, at most `max_passes`; a failed pass, or a stop message on `stop`
// during the wait between two passes, ends it. Returns the passes run.
std::uint32_t run_worker(BundledNodeStore& store, const std::filesystem::path& root,
                         const std::function<void()>& on_installed, const WorkerOptions& options = {},
                         zorvik::StopChannel* stop = nullptr);

// Starts run_worker on a thread "zorvik-bundled" when
// <root>/bundled-nodes/index.json is a regular file; the worker that runs it,
// which its destruction stops and joins, or none.
std::unique_ptr<zorvik::OwnedWorker> spawn(std::shared_ptr<BundledNodeStore> store, std::filesystem::path root,
                                           std::function<void()> on_installed, WorkerOptions options = {});

}  // namespace zorvik_agent::node::bundled
