#include "lumbra_share/worker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "lumbra_share/croc_pin.hpp"
#include "lumbra_share/shares.hpp"
#include "platform/process.hpp"
#include "worker_start/worker_run.hpp"

namespace lumbra_share {

using zorvik::Json;

std::string_view pinned_croc_sha256() {
  return kPinnedCrocSha256;
}

int run_share_worker(int argc, char** argv) {
  if (argc != 3) return 2;
  if (::geteuid() == 0) return 1;
  const std::string_view id = zorvik::is_valid_utf8(argv[2]) ? std::string_view(argv[2]) : std::string_view();
  return shares::worker(argv[1], id);
}

namespace shares {
namespace {

std::string text_of(std::string_view bytes) {
  return zorvik::is_valid_utf8(bytes) ? std::string(bytes) : zorvik_core::platform::utf8_lossy(bytes);
}

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Copies `source` into a new file `to` of mode 0700; false on any failure.
bool copy_new(const fs::path& source, const fs::path& to) {
  zorvik::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  zorvik::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out.valid()) return false;
  if (::fchmod(out.get(), 0700) != 0) return false;
  std::vector<char> buffer(1048576);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!zorvik::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
  return ::fsync(out.get()) == 0;
}

struct Placed {
  Digest256 digest;
  fs::path path;
};

// Checks that croc delivered exactly one item into `staging`, digests it and
// moves it to `place` without ever replacing what is there.
std::expected<Placed, std::string> verify_and_place(Run& run, const fs::path& staging, const fs::path& place) {
  std::vector<std::string> entries;
  {
    DIR* listing = ::opendir(staging.c_str());
    if (!listing) return std::unexpected("The received item cannot be read.");
    for (const dirent* entry; (entry = ::readdir(listing));) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.emplace_back(name);
    }
    ::closedir(listing);
  }
  if (entries.size() != 1) return std::unexpected("The transfer did not deliver exactly one file or folder.");
  run.set({{"state", "verifying"}});
  const fs::path item = staging / entries.front();
  auto digest = shares::digest(item);
  if (!digest) return std::unexpected(std::move(digest).error());
  const fs::path target = place / entries.front();
  if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST)
      return std::unexpected(fmt::format("{} already exists in that folder; nothing was replaced.", digest->name));
    return std::unexpected("The received item could not be moved into place.");
  }
  (void)zorvik::sync_dir(place);
  return Placed{std::move(*digest), target};
}

// A failure of the run before it recorded a final state of its own.
Reply<void> record_failure(const fs::path& root, std::string_view share_id, const Json& manifest,
                           std::string_view message) {
  Run(root, std::string(share_id), zorvik::json_text_member(manifest, "role").value_or("")).end("failed", message);
  return {};
}

Json digest_members(const Digest256& d) {
  return {{"name", d.name}, {"size", d.size}, {"files", d.files}, {"sha256", d.sha256}};
}

}  // namespace

Run::Run(fs::path root, std::string share_id, std::string role)
    : root_(std::move(root)),
      id_(std::move(share_id)),
      status_({{"share_id", id_}, {"role", std::move(role)}, {"state", "starting"}, {"at", now()}}) {}

void Run::set(const Json& members) {
  for (const auto& [name, value] : members.items()) status_[name] = value;
  auto file = status_path(root_, id_);
  if (!file) return;
  (void)atomic(*file, status_, [](const std::optional<Json>& current) { return !current || !final_state(*current); });
}

void Run::end(std::string_view state, std::string_view message) {
  Json members = {{"state", state}};
  if (!message.empty()) members["error"] = message;
  set(members);
}

std::expected<fs::path, std::string> prepared_croc(const fs::path& root, const fs::path& source,
                                                   std::string_view pinned) {
  auto node = node_dir(root);
  if (!node) return std::unexpected(node.error().message);
  const fs::path bin = *node / "bin";
  if (auto made = private_dir(bin); !made) return std::unexpected(made.error().message);
  const fs::path target = bin / kCrocName;
  const auto matches = [&](const fs::path& file) {
    const auto digest = file_sha256(file);
    return !pinned.empty() && digest && digest->second == pinned;
  };
  if (matches(target)) return target;
  const fs::path fresh = bin / (std::string(kCrocName) + ".new");
  ::unlink(fresh.c_str());
  if (source.empty() || !copy_new(source, fresh) || !matches(fresh)) {
    ::unlink(fresh.c_str());
    return std::unexpected(std::string(kNotPinned));
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return std::unexpected("croc could not be prepared.");
  }
  return target;
}

namespace {

// Runs the share of a checked manifest to its end. Every way out once the
// manifest's path is known records the share's final state first.
Reply<void> transfer(const fs::path& root, const std::string& share_id, const Json& checked, const Timing& timing,
                     bool& final_written) {
  auto manifest_file = manifest_path(root, share_id);
  if (!manifest_file) return std::unexpected(std::move(manifest_file).error());
  final_written = true;
  const Json* manifest = &checked;
  const auto text = [&](const char* name) { return zorvik::json_text_member(*manifest, name); };

  const std::string role = text("role").value_or("");
  Run run(root, std::string(share_id), role);
  auto control = std::make_shared<ControlState>();

  // Neither secret stays on disk, even beside a missing one.
  const auto code = text("code"), relay = text("relay"), relay_pass = text("relay_pass");
  if (manifest->is_object() && (manifest->contains("code") || manifest->contains("relay_pass"))) {
    Json kept = *manifest;
    kept.erase("code");
    kept.erase("relay_pass");
    if (auto rewritten = atomic(*manifest_file, kept); !rewritten) {
      run.end("failed", rewritten.error().message);
      return std::unexpected(std::move(rewritten).error());
    }
  }
  if (!code || !relay || !relay_pass) {
    run.end("failed", "This share was already started once.");
    return {};
  }

  const auto start_by = zorvik::json_unsigned(zorvik::json_member(*manifest, "start_by"));
  if (!start_by || (now() > 60 && now() - 60 > *start_by)) {
    run.end("failed", "The share was not started in time.");
    return {};
  }

  auto served = os::imp::serve_control(root, share_id, control);
  if (!served) {
    run.end("failed", served.error().message);
    return std::unexpected(std::move(served).error());
  }

  auto node = node_dir(root);
  if (!node) {
    run.end("failed", node.error().message);
    return {};
  }
  const fs::path home = *node / "home";
  if (auto made = private_dir(home); !made) {
    run.end("failed", made.error().message);
    return {};
  }
  auto croc = prepared_croc(root, text("croc").value_or(""));
  if (!croc) {
    run.end("failed", croc.error());
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + timing.transfer_limit;
  const Environment environment = {
      {"CROC_SECRET", *code},    {"CROC_RELAY", *relay},  {"CROC_PASS", *relay_pass},           {"HOME", home.native()},
      {"PATH", "/usr/bin:/bin"}, {"LANG", "en_US.UTF-8"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}};
  const fs::path place = text("place").value_or("");
  using Kind = CrocOutcome::Kind;

  if (role == "send") {
    run.set({{"state", "preparing"}});
    auto item = digest(place, {.refuse_sensitive = true});
    if (!item) {
      run.end("failed", item.error());
      return {};
    }
    Json members = digest_members(*item);
    members["state"] = "transferring";
    run.set(members);
    const auto outcome = run_croc(
        *control, *croc, home, environment,
        {"--yes", "--quiet", "--disable-clipboard", "send", "--transport", "relay", "--", place.native()},
        [] { return std::optional<std::string>(); }, deadline, timing);
    if (outcome.kind == Kind::Cancelled) {
      run.end("cancelled");
    } else if (outcome.kind == Kind::Done) {
      run.end("completed");
    } else {
      run.end("failed", outcome.message);
    }
    return {};
  }

  const fs::path staging = staging_of(place, share_id);
  if (!place.is_absolute() || !private_dir(staging)) {
    run.end("failed", "The destination folder cannot be written.");
    return {};
  }
  run.set({{"state", "transferring"}});
  const auto outcome = run_croc(
      *control, *croc, home, environment,
      {"--yes", "--quiet", "--disable-clipboard", "--overwrite", "--out", staging.native()},
      [&] { return space_objection(staging); }, deadline, timing);
  switch (outcome.kind) {
    case Kind::Cancelled:
      remove_tree(staging);
      run.end("cancelled");
      break;
    case Kind::Failed:
      // What arrived stays for a later share of the same item to resume.
      run.end("failed", outcome.message);
      break;
    case Kind::Stopped:
      remove_tree(staging);
      run.end("failed", outcome.message);
      break;
    case Kind::Done: {
      auto placed = verify_and_place(run, staging, place);
      remove_tree(staging);
      if (!placed) {
        run.end("failed", placed.error());
        break;
      }
      Json members = digest_members(placed->digest);
      members["path"] = text_of(placed->path.native());
      members["state"] = "completed";
      run.set(members);
      break;
    }
  }
  return {};
}

}  // namespace

int worker(const fs::path& root, std::string_view share_id, const Timing& timing) {
  static constexpr worker_start::WorkerSteps<Refusal> kSteps{
      "share_id", "Invalid share manifest.", valid_id, manifest_path, secure_json, nullptr, record_failure};
  auto run = [&](const fs::path& at, const std::string& id, const Json& manifest, bool& final_written) {
    return transfer(at, id, manifest, timing, final_written);
  };
  return worker_start::run_worker(kSteps, root, share_id, run) ? 0 : 1;
}

}  // namespace shares
}  // namespace lumbra_share
