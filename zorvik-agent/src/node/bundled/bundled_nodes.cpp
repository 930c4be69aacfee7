#include "node/bundled/bundled_nodes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "artifact/trust_gate.hpp"
#include "artifact/verify.hpp"
#include "common/file_digest.hpp"
#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/semver.hpp"
#include "common/text.hpp"
#include "node/install/install.hpp"
#include "node/registry/registry.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::node::bundled {

namespace fs = std::filesystem;
using zorvik::Error;
using zorvik::JsonNode;
using zorvik::Result;
using zorvik::Status;
using zorvik_core::platform::path_to_string;

namespace {

constexpr const char* kTarget = "zorvik_agent::ota::bundled_nodes";
constexpr const char* kSource = "bundled";

fs::path bundle_dir(const fs::path& root) {
  return root / "bundled-nodes";
}
fs::path index_path(const fs::path& root) {
  return bundle_dir(root) / "index.json";
}

// An object may carry only the record's own members; the array form is
// bounded by JsonRecord itself.
Status refuse_unknown_members(const JsonNode& node, std::initializer_list<std::string_view> names,
                              std::string_view expected) {
  if (node.kind != JsonNode::Kind::Object) return {};
  for (const auto& m : node.members) {
    if (std::find(names.begin(), names.end(), m.name) == names.end()) {
      return zorvik::fail(fmt::format("unknown field `{}`, expected {}{}", m.name, expected, zorvik::json_where(m.at)));
    }
  }
  return {};
}

// The whole text of the error and its causes.
std::string text_of(const Error& e) {
  return e.render();
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The text is its own final path component.
bool is_plain_file_name(std::string_view name) {
  const fs::path p{std::string(name)};
  return p.has_filename() && p.filename().native() == name && name != "." && name != "..";
}

// Strictly greater as semantic versions; a text that does not parse is never greater.
bool is_newer_version(const std::string& candidate, const std::string& installed) {
  auto c = zorvik::semver::parse_version(candidate), i = zorvik::semver::parse_version(installed);
  return c && i && zorvik::semver::compare(*c, *i) > 0;
}

// The index text; none when there is no index.
Result<std::optional<std::string>> read_index(const fs::path& path) {
  zorvik::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return zorvik::fail(Error::from_errno("open bundled node index", errno));
  }
  std::string out;
  char buf[65536];
  // One byte beyond the limit tells an oversized file from one at the limit.
  while (out.size() <= kMaxIndexBytes) {
    const std::size_t want = std::min<std::size_t>(sizeof buf, kMaxIndexBytes + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zorvik::fail(Error::from_errno("read bundled node index", errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > kMaxIndexBytes) {
    return zorvik::fail(fmt::format("bundled node index is larger than {} bytes", kMaxIndexBytes));
  }
  return out;
}

// Copies at most kMaxArtifactBytes + 1 bytes from `in` to `out`.
Status copy_bounded(int in, int out) {
  auto buffer = std::make_unique_for_overwrite<char[]>(1 << 20);
  std::uint64_t copied = 0;
  while (copied <= kMaxArtifactBytes) {
    const std::uint64_t want = std::min<std::uint64_t>(1 << 20, kMaxArtifactBytes + 1 - copied);
    const ssize_t n = ::read(in, buffer.get(), static_cast<std::size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zorvik::fail(Error::from_errno("copy bundled artifact", errno));
    if (n == 0) break;
    ZV_TRY_CTX(zorvik::write_all(out, std::string_view(buffer.get(), static_cast<std::size_t>(n))),
               "copy bundled artifact");
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied > kMaxArtifactBytes) {
    return zorvik::fail(fmt::format("bundled artifact is larger than {} bytes", kMaxArtifactBytes));
  }
  return {};
}

bool has_usable_trust(const trust::signing::TrustSet& trust) {
  return trust.codesign ||
         std::any_of(trust.keys.begin(), trust.keys.end(), [](const trust::signing::TrustKey& k) { return k.active; });
}

Outcome make(Outcome::Kind kind, std::string text = {}) {
  return Outcome{kind, std::move(text)};
}

// Installs one node once its trust is there; the staging folder is fresh
// for the installation and gone after it.
Outcome install(BundledNodeStore& store, const fs::path& root, const BundledNode& node, const std::string& sha,
                const InstallOptions& options) {
  auto trust = artifact::current_trust(*store.trust());
  if (!trust) return make(Outcome::Kind::WaitingForTrust, text_of(trust.error()));
  if (!has_usable_trust(*trust)) return make(Outcome::Kind::WaitingForTrust, "no trust set has been received yet");

  const fs::path staging = root / "ota" / "bundled-nodes" / sha;
  std::error_code ec;
  fs::remove_all(staging, ec);
  auto installed = install_one_with(store, root, node, sha, *trust, staging, options);
  fs::remove_all(staging, ec);
  if (!installed) return make(Outcome::Kind::Rejected, text_of(installed.error()));
  return make(Outcome::Kind::Installed);
}

Outcome decide(BundledNodeStore& store, const fs::path& root, const BundledNode& node, const InstallOptions& options) {
  const std::string sha = zorvik::ascii_lower(node.artifact.sha256);
  if (!is_hex64(sha)) return make(Outcome::Kind::Rejected, "artifact sha256 is not 64 hex characters");
  if (!is_plain_file_name(node.artifact.file_name)) {
    return make(Outcome::Kind::Rejected, "artifact file_name " + zorvik::quoted(node.artifact.file_name) +
                                             " must be a plain file name, not a path");
  }
  auto recorded = store.get_bundled_node(sha);
  if (!recorded) return make(Outcome::Kind::Rejected, text_of(recorded.error()));
  const bool installed_before = *recorded && (*recorded)->state == "installed";

  std::optional<zorvik_agent::node::registry::NodeRecord> row;
  std::optional<zorvik_agent::node::registry::InstallRecord> record;
  {
    auto registry = zorvik_agent::node::registry::Registry::open(root / "data/registry.db");
    if (!registry) return make(Outcome::Kind::Rejected, text_of(registry.error()));
    auto got = registry->get(node.domain);
    if (!got) return make(Outcome::Kind::Rejected, text_of(got.error()));
    auto install = registry->install_record(node.domain);
    if (!install) return make(Outcome::Kind::Rejected, text_of(install.error()));
    row = std::move(*got);
    record = std::move(*install);
  }
  if (row && record && zorvik::ascii_lower(record->sha256) == sha) return make(Outcome::Kind::AlreadyInstalled);
  if (installed_before) return make(Outcome::Kind::Settled);
  if (row && !is_newer_version(node.node_version, row->version)) return make(Outcome::Kind::NewerInstalled);
  return install(store, root, node, sha, options);
}

void record(BundledNodeStore& store, const BundledNode& node, const std::string& sha, const Outcome& outcome) {
  std::string_view state;
  switch (outcome.kind) {
    case Outcome::Kind::Installed:
    case Outcome::Kind::AlreadyInstalled:
      state = "installed";
      break;
    case Outcome::Kind::WaitingForTrust:
      state = "waiting_for_trust";
      break;
    case Outcome::Kind::Rejected:
      state = "rejected";
      break;
    case Outcome::Kind::NewerInstalled:
    case Outcome::Kind::Settled:
      return;
  }
  // An empty detail is empty text, never SQL NULL.
  const std::string detail = state == "installed" ? std::string() : outcome.text;
  if (auto put = store.put_bundled_node(sha, node.domain, node.node_version, state, detail); !put) {
    zorvik::log::warn(kTarget, "could not record bundled node outcome",
                      {{"domain", node.domain}, {"error", put.error().render()}});
  }
}

void report(const BundledNode& node, const Outcome& outcome, const std::function<void()>& on_installed) {
  switch (outcome.kind) {
    case Outcome::Kind::Installed:
      zorvik::log::info(kTarget, "bundled node installed", {{"domain", node.domain}, {"version", node.node_version}});
      if (on_installed) on_installed();
      return;
    case Outcome::Kind::Rejected:
      zorvik::log::warn(kTarget, "bundled node rejected",
                        {{"domain", node.domain}, {"version", node.node_version}, {"reason", outcome.text}});
      return;
    case Outcome::Kind::WaitingForTrust:
      zorvik::log::debug(
          kTarget, "bundled node not installed",
          {{"domain", node.domain}, {"outcome", fmt::format("WaitingForTrust({})", zorvik::quoted(outcome.text))}});
      return;
    default:
      zorvik::log::debug(kTarget, "bundled node not installed",
                         {{"domain", node.domain}, {"outcome", std::string(outcome.name())}});
      return;
  }
}

}  // namespace

// ---- the index -----------------------------------------------------------------

Result<BundledNode> BundledNode::read(const JsonNode& node) {
  ZV_TRY(refuse_unknown_members(node, {"domain", "node_version", "artifact"},
                                "one of `domain`, `node_version`, `artifact`"));
  auto r = ZV_TRY(zorvik::JsonRecord::open(node, {"domain", "node_version", "artifact"}, "struct BundledNode"));
  BundledNode out;
  out.domain = ZV_TRY(r.required(0, zorvik::json_string));
  out.node_version = ZV_TRY(r.required(1, zorvik::json_string));
  out.artifact = ZV_TRY(r.required(2, artifact::ArtifactBlock::read));
  return out;
}

Result<Index> Index::read(const JsonNode& node) {
  ZV_TRY(refuse_unknown_members(node, {"schema", "nodes"}, "`schema` or `nodes`"));
  auto r = ZV_TRY(zorvik::JsonRecord::open(node, {"schema", "nodes"}, "struct Index"));
  Index out;
  out.schema = ZV_TRY(r.required(0, zorvik::json_u32));
  out.nodes = ZV_TRY(r.required(1, [](const JsonNode& n) { return zorvik::json_list(n, BundledNode::read); }));
  return out;
}

Result<Index> Index::parse(std::string_view text) {
  const auto node = ZV_TRY(zorvik::parse_json_node(text));
  return read(node);
}

std::string_view Outcome::name() const {
  switch (kind) {
    case Kind::Installed:
      return "Installed";
    case Kind::AlreadyInstalled:
      return "AlreadyInstalled";
    case Kind::NewerInstalled:
      return "NewerInstalled";
    case Kind::Settled:
      return "Settled";
    case Kind::WaitingForTrust:
      return "WaitingForTrust";
    case Kind::Rejected:
      return "Rejected";
  }
  return "Rejected";
}

// ---- a pass ---------------------------------------------------------------------

Result<std::vector<std::pair<std::string, Outcome>>> run_pass_with(BundledNodeStore& store, const fs::path& root,
                                                                   const std::function<void()>& on_installed,
                                                                   const InstallOptions& options) {
  std::vector<std::pair<std::string, Outcome>> out;
  const auto text = ZV_TRY(read_index(index_path(root)));
  if (!text) return out;
  const Index index = ZV_TRY_CTX(Index::parse(*text), "parse bundled node index");
  if (index.schema != 1)
    return zorvik::fail(fmt::format("bundled node index schema {} is not supported", index.schema));
  if (index.nodes.size() > kMaxNodes) {
    return zorvik::fail(fmt::format("bundled node index lists more than {} nodes", kMaxNodes));
  }
  for (const auto& node : index.nodes) {
    Outcome outcome = decide(store, root, node, options);
    record(store, node, zorvik::ascii_lower(node.artifact.sha256), outcome);
    report(node, outcome, on_installed);
    out.emplace_back(node.domain, std::move(outcome));
  }
  return out;
}

Status install_one_with(BundledNodeStore& store, const fs::path& root, const BundledNode& node, std::string_view sha,
                        const trust::signing::TrustSet& trust, const fs::path& staging, const InstallOptions& options) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return zorvik::fail(Error::from_code("create bundled staging dir", ec));

  const fs::path source = bundle_dir(root) / node.artifact.file_name;
  const std::string shown = path_to_string(source);
  // Non-blocking, so that a FIFO in its place is refused below rather than
  // waited on; reads of a regular file are unaffected.
  zorvik::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return zorvik::fail(Error::from_errno("open bundled artifact " + shown, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return zorvik::fail(Error::from_errno("inspect bundled artifact", errno));
  if (!S_ISREG(st.st_mode)) return zorvik::fail("bundled artifact " + shown + " is not a regular file");

  const fs::path copy = staging / std::string(sha);
  {
    zorvik::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) return zorvik::fail(Error::from_errno("create staging copy", errno));
    ZV_TRY(copy_bounded(in.get(), out.get()));
    if (::fsync(out.get()) != 0) return zorvik::fail(Error::from_errno("sync staging copy", errno));
  }

  const std::string digest = ZV_TRY(zorvik::sha256_file(copy));
  ZV_TRY(artifact::verify_artifact_block(node.artifact, digest, trust));
  const node::install::ProvenanceInputs provenance{*store.trust(), node.artifact, digest};
  ZV_TRY(node::install::register_placed_node_at_dll_default(root, copy, node.artifact.file_name, root / "dll", sha,
                                                            node.artifact.signatures, provenance, node.node_version,
                                                            kSource, node.domain, options.agent_executable));
  return {};
}

// ---- the worker -------------------------------------------------------------------

std::uint32_t run_worker(BundledNodeStore& store, const fs::path& root, const std::function<void()>& on_installed,
                         const WorkerOptions& options, zorvik::StopChannel* stop) {
  constexpr std::chrono::seconds kPause{5};
  std::uint32_t passes = 0;
  while (passes < options.max_passes) {
    if (passes > 0) {
      if (options.pause) {
        options.pause();
      } else if (!stop) {
        std::this_thread::sleep_for(kPause);
      } else if (stop->receive_for(kPause)) {
        break;
      }
    }
    ++passes;
    auto outcomes = run_pass_with(store, root, on_installed, options.install);
    if (!outcomes) {
      zorvik::log::warn(kTarget, "bundled node pass failed", {{"error", outcomes.error().render()}});
      break;
    }
    const bool waiting = std::any_of(outcomes->begin(), outcomes->end(), [](const auto& entry) {
      return entry.second.kind == Outcome::Kind::WaitingForTrust;
    });
    if (!waiting) break;
  }
  return passes;
}

std::unique_ptr<zorvik::OwnedWorker> spawn(std::shared_ptr<BundledNodeStore> store, fs::path root,
                                           std::function<void()> on_installed, WorkerOptions options) {
  std::error_code ec;
  if (!fs::is_regular_file(index_path(root), ec)) return nullptr;
  auto worker = std::make_unique<zorvik::OwnedWorker>();
  try {
    // Thread names are limited to 15 bytes.
    worker->start([store = std::move(store), root = std::move(root), on_installed = std::move(on_installed),
                   options = std::move(options)](
                      zorvik::StopChannel& stop) { run_worker(*store, root, on_installed, options, &stop); },
                  "zorvik-bundled");
  } catch (const std::system_error& e) {
    zorvik::log::warn(kTarget, "could not start the bundled node worker", {{"error", e.what()}});
    return nullptr;
  }
  return worker;
}

}  // namespace zorvik_agent::node::bundled
