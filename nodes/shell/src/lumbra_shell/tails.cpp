#include "lumbra_shell/tails.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/file_lock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "lumbra_shell/capture.hpp"
#include "lumbra_shell/schema.hpp"
#include "lumbra_shell/tmux.hpp"
#include "node_glue/schema.hpp"

namespace lumbra_shell::tails {
namespace {

constexpr std::size_t kMinOverlap = 32;
constexpr std::size_t kPaneIdLimit = 48;

bool is_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::string text_member(const Json& arguments, const char* name) {
  const Json* value = zorvik::json_member(arguments, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Occurrences of `needle` in `hay`, counted from the left without overlap,
// stopping at two.
int occurrences(std::string_view hay, std::string_view needle) {
  int count = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos && count < 2;
       at = hay.find(needle, at + needle.size()))
    ++count;
  return count;
}

// The exclusive lock on tmux-tail.lock, released when it goes.
Expected<zorvik::FileLock> take_tail_lock(const fs::path& dir) {
  auto lock = zorvik::FileLock::open(dir / "tmux-tail.lock");
  if (!lock || !lock->lock()) return denied("Tail cursor lock unavailable.");
  return std::move(*lock);
}

// A record's JSON size stays within what the owner-only reader accepts: the
// pending text, then the snapshot, lose their front. True when pending text
// was lost.
bool fit_record(Json& record) {
  bool lost = false;
  for (const char* member : {"pending", "snapshot"}) {
    const std::size_t size = compact(record).size();
    if (size <= kLocalFileLimit) break;
    auto& text = record[member].get_ref<std::string&>();
    const std::size_t excess = size - kLocalFileLimit;
    // Drop characters from the front until their escaped size covers the excess.
    std::size_t dropped = 0, at = 0;
    while (at < text.size() && dropped < excess) {
      std::size_t end = at + 1;
      while (!is_boundary(text, end)) ++end;
      dropped += escaped_size(std::string_view(text).substr(at, end - at)) - 2;
      at = end;
    }
    if (at > 0 && std::string_view(member) == "pending") lost = true;
    text.erase(0, at);
  }
  return lost;
}

// Writes the new record exclusively, syncs it and the folder.
Expected<void> store(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path path = dir / (name + ".tail");
  zorvik::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || ::fchmod(fd.get(), 0600) != 0) return denied("Tail cursor could not be reserved.");
  if (!zorvik::write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || !zorvik::sync_dir(dir).has_value())
    return denied("Tail cursor could not be persisted.");
  return {};
}

// Keeps the newest kRetained records besides the one just written.
Expected<void> prune(const fs::path& dir, const std::string& keep) {
  struct Entry {
    bool timed;
    timespec mtime;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return denied("Tail inventory unavailable.");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".tail") continue;
    struct stat st {};
    const bool timed = ::lstat(p.c_str(), &st) == 0;
    entries.push_back({timed, timed ? st.st_mtim : timespec{}, p});
  }
  if (entries.size() <= kRetained) return {};
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.timed != b.timed) return !a.timed;
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  const std::size_t excess = entries.size() - kRetained;
  for (std::size_t i = 0; i < excess; ++i) {
    if (entries[i].path.filename() == keep) continue;
    ::unlink(entries[i].path.c_str());
  }
  return {};
}

Answer tail(const fs::path& root, const std::string& session, const std::optional<std::string>& cursor,
            const Json* max_bytes, bool discard, const Caller& caller) {
  const std::string pane = tmux::pane_target(session);
  const auto program = tmux::program(root);
  if (!program) return bad("tmux is not installed.");
  auto sock = tmux::socket(root);
  if (!sock) return std::unexpected(sock.error());

  auto identity = tmux::run(*program, *sock, {"display-message", "-p", "-t", pane, "#{pane_id}"});
  if (!identity) return identity;
  if ((*identity)["exit_code"] != 0) return bad("Lumbra tmux pane unavailable.");
  std::string pane_id = (*identity)["stdout"].get<std::string>();
  pane_id = std::string(zorvik::trim(pane_id));
  if (pane_id.empty() || pane_id.size() > kPaneIdLimit) return bad("Lumbra tmux pane identity unavailable.");

  auto captured =
      tmux::run(*program, *sock, {"capture-pane", "-p", "-t", pane, "-S", "-1000"}, CaptureMode::Tail, kWindowBytes);
  if (!captured) return captured;
  if ((*captured)["exit_code"] != 0) return bad("Lumbra tmux capture failed.");
  const std::string capture = (*captured)["stdout"].get<std::string>();
  bool lost_history = (*captured)["truncated"].get<bool>();

  auto dir = run_dir(root);
  if (!dir) return std::unexpected(dir.error());
  auto lock = take_tail_lock(*dir);
  if (!lock) return std::unexpected(lock.error());

  std::string text;
  if (!cursor) {
    text = capture;
    lost_history = true;
  } else {
    if (!valid_id(*cursor)) return bad("Invalid tmux cursor.");
    auto record = secure_json(*dir / (*cursor + ".tail"));
    if (!record)
      return bad("CURSOR_EXPIRED: this tmux cursor is no longer retained. Request a fresh bounded tail explicitly.");
    const auto binding = zorvik::json_text_member(*record, "binding_id");
    const auto client = zorvik::json_text_member(*record, "client_session");
    const auto named = zorvik::json_text_member(*record, "session");
    if (binding != caller.binding_id || client != caller.client_session || named != session)
      return denied("Tmux cursor belongs to another device, client or session.");
    if (zorvik::json_text_member(*record, "pane_id") != pane_id)
      return bad("CURSOR_STALE: tmux pane was replaced; request a fresh bounded tail explicitly.");
    const auto snapshot = zorvik::json_text_member(*record, "snapshot");
    const auto pending = zorvik::json_text_member(*record, "pending");
    if (!snapshot || !pending) return denied("Invalid tmux cursor record.");
    if (capture == *snapshot) {
      text = *pending;
    } else if (auto fresh = delta(*snapshot, capture)) {
      text = *pending + *fresh;
    } else {
      text = capture;
      lost_history = true;
    }
  }
  if (text.size() > kWindowBytes) {
    text = std::string(keep_tail(text, kWindowBytes));
    lost_history = true;
  }

  std::string page;
  std::size_t consumed = text.size();
  if (!discard) {
    const std::size_t size = zorvik::json_unsigned(max_bytes).value_or(1024);
    Page cut = output_page(text, size, true);
    page = std::move(cut.text);
    consumed = cut.consumed;
    if (cut.skipped) lost_history = true;
  }

  Json record = {{"schema", 1},
                 {"binding_id", caller.binding_id},
                 {"client_session", caller.client_session},
                 {"session", session},
                 {"pane_id", pane_id},
                 {"snapshot", capture},
                 {"pending", text.substr(consumed)}};
  if (fit_record(record)) lost_history = true;
  if (auto stored = store(*dir, caller.request_id, compact(record)); !stored) return std::unexpected(stored.error());
  if (auto pruned = prune(*dir, caller.request_id + ".tail"); !pruned) return std::unexpected(pruned.error());

  return Json{
      {"session", session},           {"pane_id", pane_id},  {"output", page}, {"next_cursor", caller.request_id},
      {"lost_history", lost_history}, {"discarded", discard}};
}

// The marker id of a send without cursor: the first 32 hexadecimal digits of
// SHA-256("before:" + request id), grouped 8-4-4-4-12.
std::string marker_id(const std::string& request_id) {
  const std::string digest = zorvik::sha256_hex(fmt::format("before:{}", request_id));
  return fmt::format("{}-{}-{}-{}-{}", digest.substr(0, 8), digest.substr(8, 4), digest.substr(12, 4),
                     digest.substr(16, 4), digest.substr(20, 12));
}

}  // namespace

std::optional<std::string> delta(std::string_view snapshot, std::string_view capture) {
  if (capture.starts_with(snapshot)) return std::string(capture.substr(snapshot.size()));
  std::string_view trimmed = snapshot;
  while (!trimmed.empty() && std::string_view(" \t\n\r\f\v").find(trimmed.back()) != std::string_view::npos)
    trimmed.remove_suffix(1);
  if (capture.starts_with(trimmed)) return std::string(capture.substr(trimmed.size()));
  for (std::size_t start = 0; start < snapshot.size(); ++start) {
    if (!is_boundary(snapshot, start)) continue;
    const std::string_view suffix = snapshot.substr(start);
    if (suffix.size() < kMinOverlap) break;
    if (capture.starts_with(suffix) && occurrences(capture, suffix) == 1)
      return std::string(capture.substr(suffix.size()));
  }
  return std::nullopt;
}

Answer execute(const fs::path& root, const Json& arguments, const Caller& caller) {
  const Json* discard = zorvik::json_member(arguments, "discard");
  std::optional<std::string> cursor;
  if (const Json* c = zorvik::json_member(arguments, "cursor"); c && c->is_string()) cursor = c->get<std::string>();
  return tail(root, text_member(arguments, "session"), cursor, zorvik::json_member(arguments, "max_bytes"),
              discard && discard->is_boolean() && discard->get<bool>(), caller);
}

Answer send(const fs::path& root, const Json& arguments, const Caller& caller) {
  const std::string session = text_member(arguments, "session");
  std::string cursor;
  if (const Json* c = zorvik::json_member(arguments, "cursor"); c && c->is_string()) {
    cursor = c->get<std::string>();
  } else {
    Caller marker = caller;
    marker.request_id = marker_id(caller.request_id);
    auto marked = tail(root, session, std::nullopt, nullptr, true, marker);
    if (!marked) return marked;
    cursor = marker.request_id;
  }
  auto keys = tmux::execute(root, "tmux_send", arguments);
  if (!keys || (*keys)["exit_code"] != 0) return keys;
  std::this_thread::sleep_for(
      std::chrono::seconds(zorvik::json_unsigned(zorvik::json_member(arguments, "wait_seconds")).value_or(1)));
  auto read = tail(root, session, cursor, zorvik::json_member(arguments, "max_bytes"), false, caller);
  if (!read) return read;
  (*keys)["output"] = (*read)["output"];
  (*keys)["next_cursor"] = (*read)["next_cursor"];
  (*keys)["lost_history"] = (*read)["lost_history"];
  return keys;
}

Json output_schema() {
  return object({{"session", node_glue::schema::text(1, 48)},
                 {"pane_id", node_glue::schema::text(1, 48)},
                 {"output", node_glue::schema::text(0, 16384)},
                 {"next_cursor", node_glue::schema::text(36, 36)},
                 {"lost_history", {{"type", "boolean"}}},
                 {"discarded", {{"type", "boolean"}}}},
                {"discarded", "lost_history", "next_cursor", "output", "pane_id", "session"});
}

}  // namespace lumbra_shell::tails
