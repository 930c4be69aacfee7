#include "lumbra_share/shares.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace lumbra_share {
namespace {

using zorvik::Json;
using namespace std::chrono_literals;

constexpr std::string_view kNotOwned = "This share does not exist or belongs to another connection.";

bool state_is(const Json& status, std::string_view state) {
  return zorvik::json_text_member(status, "state") == state;
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Takes the code phrase and relay password out of a manifest the worker will
// not read again, unless the manifest changed since `read`.
void forget_secrets(const fs::path& manifest_file, const Json& read) {
  if (!read.is_object() || (!read.contains("code") && !read.contains("relay_pass"))) return;
  Json kept = read;
  kept.erase("code");
  kept.erase("relay_pass");
  (void)atomic(manifest_file, kept, [&](const std::optional<Json>& current) { return current == read; });
}

void forget_secrets(const fs::path& root, std::string_view share_id) {
  auto file = manifest_path(root, share_id);
  if (!file) return;
  if (auto manifest = secure_json(*file)) forget_secrets(*file, *manifest);
}

// Reads the share again and again, for at most `limit`, until `done` says
// the reading is enough: at once, then whenever a file is renamed into the
// shares folder (the worker replacing the status), and at the latest every
// 25 ms.
template <class Done>
Reply<Json> follow(const fs::path& root, std::string_view share_id, std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  zorvik::UniqueFd changes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (auto shares = dir(root); shares && changes.valid())
    if (::inotify_add_watch(changes.get(), shares->c_str(), IN_MOVED_TO) < 0) changes.reset();
  for (;;) {
    auto seen = observed(root, share_id);
    if (!seen || done(*seen) || std::chrono::steady_clock::now() >= deadline) return seen;
    if (!changes.valid()) {
      std::this_thread::sleep_for(25ms);
      continue;
    }
    pollfd ready{changes.get(), POLLIN, 0};
    if (::poll(&ready, 1, 25) > 0) {
      alignas(inotify_event) char events[4096];
      while (::read(changes.get(), events, sizeof events) > 0) {
      }
    }
  }
}

// Share ids named "<id><suffix>" in the shares folder; none when it cannot
// be listed.
std::optional<std::vector<std::string>> ids_in(const fs::path& shares, std::string_view suffix) {
  std::error_code ec;
  fs::directory_iterator it(shares, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> ids;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().native();
    if (name.size() == 36 + suffix.size() && name.ends_with(suffix) && valid_id(std::string_view(name).substr(0, 36)))
      ids.push_back(name.substr(0, 36));
  }
  return ids;
}

// Removes the staging folders failed shares left more than 12 hours ago.
void sweep(const fs::path& root, const fs::path& shares) {
  const auto ids = ids_in(shares, ".status");
  if (!ids) return;
  for (const auto& id : *ids) {
    auto status = observed(root, id);
    if (!status || !state_is(*status, "failed")) continue;
    const auto at = zorvik::json_unsigned(zorvik::json_member(*status, "at"));
    if (!at || *at > now() || now() - *at <= kStagingKeepSecs) continue;
    if (auto staging = staging_left(root, id)) remove_tree(*staging);
  }
}

struct Finished {
  std::int64_t mtime = 0;
  std::string id;
  auto operator<=>(const Finished&) const = default;
};

// Makes room for one more share by deleting the oldest finished ones.
Reply<void> make_room(const fs::path& root, const fs::path& shares) {
  const auto ids = ids_in(shares, ".json");
  if (!ids) return denied(kUnavailable);
  std::size_t count = ids->size();
  std::vector<Finished> finished;
  for (const auto& id : *ids) {
    auto status = secure_json(shares / (id + ".status"));
    if (!status || !final_state(*status)) continue;
    struct stat st {};
    const fs::path manifest = shares / (id + ".json");
    finished.push_back({::lstat(manifest.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0, id});
  }
  std::ranges::sort(finished);
  for (const auto& f : finished) {
    if (count < kMaxShares) break;
    if (auto staging = staging_left(root, f.id)) remove_tree(*staging);
    for (const char* ext : {".status", ".json"})
      if (::unlink((shares / (f.id + ext)).c_str()) != 0 && errno != ENOENT) return denied(kUnavailable);
    --count;
  }
  if (count >= kMaxShares) return bad("Sharing is busy (64 shares). Wait for one to finish.");
  return {};
}

std::string text_of(const Json& params, const char* name) {
  return zorvik::json_text_member(params, name).value_or("");
}

}  // namespace

bool final_state(const Json& status) {
  return state_is(status, "failed") || state_is(status, "completed") || state_is(status, "cancelled");
}

Reply<Runtime> runtime(const fs::path& root, std::string_view binding_id) {
  constexpr std::string_view kUpdate = "Update the Lumbra app to share files.";
  auto file = secure_json(root / "config/lumbra-share-runtime.json");
  if (!file) return denied(kUpdate);
  const auto worker = zorvik::json_text_member(*file, "worker_path");
  const auto croc = zorvik::json_text_member(*file, "croc_path");
  if (!worker || !croc) return denied(kUpdate);
  const auto schema = zorvik::json_member(*file, "schema");
  if (file->size() != 4 || !schema || !schema->is_number_integer() || schema->get<std::int64_t>() != 1 ||
      zorvik::json_text_member(*file, "binding_id") != binding_id || !safe_program(*worker) || !safe_program(*croc))
    return denied("The sharing runtime does not match this device.");
  return Runtime{*worker, *croc};
}

Reply<fs::path> manifest_path(const fs::path& root, std::string_view share_id) {
  if (!valid_id(share_id)) return bad("Invalid share ID.");
  auto shares = dir(root);
  if (!shares) return shares;
  return *shares / (std::string(share_id) + ".json");
}

Reply<fs::path> status_path(const fs::path& root, std::string_view share_id) {
  if (!valid_id(share_id)) return bad("Invalid share ID.");
  auto shares = dir(root);
  if (!shares) return shares;
  return *shares / (std::string(share_id) + ".status");
}

fs::path staging_of(const fs::path& folder, std::string_view share_id) {
  return folder / (".lumbra-share-" + short_id(share_id));
}

std::optional<fs::path> staging_left(const fs::path& root, std::string_view share_id) {
  auto file = manifest_path(root, share_id);
  if (!file) return std::nullopt;
  auto manifest = secure_json(*file);
  if (!manifest || zorvik::json_text_member(*manifest, "role") != "receive") return std::nullopt;
  const auto place = zorvik::json_text_member(*manifest, "place");
  if (!place) return std::nullopt;
  const fs::path staging = staging_of(*place, share_id);
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return staging;
}

Reply<Json> owned(const fs::path& root, std::string_view share_id, std::string_view binding_id,
                  std::string_view client_session) {
  auto file = manifest_path(root, share_id);
  if (!file) return std::unexpected(std::move(file).error());
  auto manifest = secure_json(*file);
  if (!manifest) return denied(kNotOwned);
  const Json* schema = zorvik::json_member(*manifest, "schema");
  if (!schema || !schema->is_number_integer() || schema->get<std::int64_t>() != 1 ||
      zorvik::json_text_member(*manifest, "share_id") != share_id ||
      zorvik::json_text_member(*manifest, "binding_id") != binding_id ||
      zorvik::json_text_member(*manifest, "client_session") != client_session)
    return denied(kNotOwned);
  return manifest;
}

Reply<Json> observed(const fs::path& root, std::string_view share_id) {
  auto file = status_path(root, share_id);
  if (!file) return std::unexpected(std::move(file).error());
  auto status = secure_json(*file);
  if (!status) return status;
  if (zorvik::json_text_member(*status, "share_id") != share_id) return denied("Share status identity mismatch.");
  if (final_state(*status)) return status;

  auto served = alive(root, share_id);
  if (!served) return std::unexpected(std::move(served).error());
  if (*served) return status;

  // The worker may have ended, or just been started, since the first read.
  auto again = secure_json(*file);
  if (!again) return again;
  if (zorvik::json_text_member(*again, "share_id") == share_id) {
    if (final_state(*again)) return again;
    const auto at = zorvik::json_unsigned(zorvik::json_member(*again, "at"));
    if (state_is(*again, "starting") && at && (*at > now() || now() - *at < kStartGraceSecs)) return again;
  }

  // Gone without a final state.
  forget_secrets(root, share_id);
  if (!staging_left(root, share_id)) {
    (*status)["state"] = "unknown";
    return status;
  }
  Json failed = std::move(*status);
  failed["state"] = "failed";
  failed["error"] = kStoppedShare;
  const Json seen = std::move(*again);
  std::optional<Json> current;
  auto written = atomic(*file, failed, [&](const std::optional<Json>& now_there) {
    current = now_there;
    return now_there == seen;
  });
  if (!written) return std::unexpected(std::move(written).error());
  // Left alone: someone wrote the status meanwhile; that is the share now.
  if (!*written && current) return std::move(*current);
  return failed;
}

Json public_view(const Json& status) {
  Json view = Json::object();
  for (const char* name : {"share_id", "role", "state"}) {
    const Json* v = zorvik::json_member(status, name);
    view[name] = v ? *v : Json();
  }
  for (const char* name : {"name", "path", "size", "files", "sha256", "error"}) {
    const Json* v = zorvik::json_member(status, name);
    if (v && !v->is_null()) view[name] = *v;
  }
  return view;
}

Reply<Json> start(const fs::path& root, const StartRequest& request) {
  const std::string id = text_of(*request.params, "share_id");
  auto shares = dir(root);
  if (!shares) return std::unexpected(std::move(shares).error());
  auto held = lock(*shares);
  if (!held) return std::unexpected(std::move(held).error());

  sweep(root, *shares);

  if (request.op == "receive") {
    const auto free = free_bytes(request.place);
    if (free && *free < kReceiveFloor)
      return denied(fmt::format("There is not enough free space on this computer to receive a share: {} MB is free.",
                                std::max<std::uint64_t>(1, *free / 1000000)));
  }

  const fs::path manifest_file = *shares / (id + ".json");
  const fs::path status_file = *shares / (id + ".status");
  if (present(manifest_file)) {
    auto manifest = owned(root, id, request.binding_id, request.client_session);
    if (!manifest) return std::unexpected(std::move(manifest).error());
    if (zorvik::json_text_member(*manifest, "role") != request.op ||
        zorvik::json_text_member(*manifest, "place") != request.place.native())
      return denied("This share was started for another place; nothing was changed.");
    auto status = observed(root, id);
    if (!status) return std::unexpected(std::move(status).error());
    if (state_is(*status, "completed")) return denied("This share has finished; nothing was changed.");
    if (!state_is(*status, "cancelled") && !state_is(*status, "unknown") && !state_is(*status, "failed"))
      return refuse(8, "OUTCOME_UNKNOWN: this share was already started; read it instead of starting it again.");
    if (auto cleared = clear_stale(root, id); !cleared) return std::unexpected(std::move(cleared).error());
  } else {
    if (auto room = make_room(root, *shares); !room) return std::unexpected(std::move(room).error());
    if (auto free = check_free(root, id); !free) return std::unexpected(std::move(free).error());
  }

  const Json manifest = {{"schema", 1},
                         {"share_id", id},
                         {"binding_id", request.binding_id},
                         {"client_session", request.client_session},
                         {"role", request.op},
                         {"place", request.place.native()},
                         {"relay", text_of(*request.params, "relay")},
                         {"relay_pass", text_of(*request.params, "relay_pass")},
                         {"code", text_of(*request.params, "code")},
                         {"croc", request.runtime.croc.native()},
                         {"start_by", request.start_by}};
  if (auto written = atomic(manifest_file, manifest); !written) return std::unexpected(std::move(written).error());
  const Json first = {{"share_id", id}, {"role", request.op}, {"state", "starting"}, {"at", now()}};
  if (auto written = atomic(status_file, first); !written) {
    forget_secrets(manifest_file, manifest);
    return std::unexpected(std::move(written).error());
  }
  if (auto launched = launch(request.runtime.worker, root, id); !launched) {
    forget_secrets(manifest_file, manifest);
    return std::unexpected(std::move(launched).error());
  }

  auto seen = follow(root, id, 2s, [](const Json& s) { return !state_is(s, "starting"); });
  if (!seen) return seen;
  return public_view(*seen);
}

Reply<Json> control(const fs::path& root, std::string_view op, const Json& params, std::string_view binding_id,
                    std::string_view client_session) {
  const std::string id = text_of(params, "share_id");
  if (auto manifest = owned(root, id, binding_id, client_session); !manifest)
    return std::unexpected(std::move(manifest).error());
  auto status = observed(root, id);
  if (!status) return status;
  if (op == "share_status" || state_is(*status, "completed") || state_is(*status, "cancelled") ||
      state_is(*status, "unknown"))
    return public_view(*status);

  if (state_is(*status, "failed")) {
    if (auto staging = staging_left(root, id)) remove_tree(*staging);
    Json cancelled = *status;
    cancelled["state"] = "cancelled";
    cancelled.erase("error");
    auto file = status_path(root, id);
    if (!file) return std::unexpected(std::move(file).error());
    std::optional<Json> current;
    auto written = atomic(*file, cancelled, [&](const std::optional<Json>& now_there) {
      current = now_there;
      return now_there == *status;
    });
    if (!written) return std::unexpected(std::move(written).error());
    return public_view(*written || !current ? cancelled : *current);
  }

  if (auto sent = cancel(root, id); !sent) return std::unexpected(std::move(sent).error());
  auto seen = follow(root, id, 3s, [](const Json& s) { return final_state(s); });
  if (!seen) return seen;
  return public_view(*seen);
}

}  // namespace lumbra_share
