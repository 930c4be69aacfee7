#include "local_socket/local_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "fsutil/fsutil.hpp"

namespace local_socket {
namespace {

namespace fs = std::filesystem;
using zorvik::Json;

constexpr std::size_t kParamsLimit = 65536;
constexpr std::size_t kPolicyLimit = 16384;
constexpr int kReceiveSeconds = 40;
constexpr int kSendSeconds = 5;

std::unexpected<std::string> failed(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The peer's reply as the profile reads it: `code` a non-negative integer of
// 0, 4 or 8 and `message` a string (not longer than the profile's cap).
std::expected<Outcome, std::string> parse_reply(std::string_view text, const Profile& profile) {
  const ExchangeTexts& t = profile.texts;
  auto value = zorvik::parse_json_strict(text);
  if (!value) return failed(t.not_json);
  const Json* code = zorvik::json_member(*value, "code");
  // An integer (never a float such as 0.0) of 0, 4 or 8; -0 reads as 0.
  if (!code || !code->is_number_integer()) return failed(t.code_invalid);
  int number = -1;
  if (code->is_number_unsigned()) {
    const std::uint64_t v = code->get<std::uint64_t>();
    if (v == 0 || v == 4 || v == 8) number = static_cast<int>(v);
  } else if (code->get<std::int64_t>() == 0) {
    number = 0;
  }
  if (number < 0) return failed(t.code_invalid);
  const Json* message = zorvik::json_member(*value, "message");
  if (!message || !message->is_string()) return failed(t.message_absent);
  const auto& text_value = message->get_ref<const std::string&>();
  if (profile.message_cap && text_value.size() > *profile.message_cap) return failed(t.message_too_long);
  return Outcome{number, text_value};
}

// Connects to the socket file at `path`; -1 leaves errno set.
zorvik::UniqueFd connect_unix(const fs::path& path) {
  zorvik::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return zorvik::UniqueFd();
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return zorvik::UniqueFd();
  return fd;
}

bool set_limit(int fd, int option, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof(limit)) == 0;
}

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, keeping at most `limit` bytes; none on a
// failed read (a time limit included).
std::optional<std::string> read_until_closed(int fd, std::size_t limit) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof(chunk), limit - out.size());
    const ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

fs::path install_root() {
  if (const char* root = std::getenv("ZORVIK_ROOT")) return fs::path(root);
  const char* home = std::getenv("HOME");
  const fs::path tail = fs::path("Library") / "Application Support" / "ZorvikLumbra";
  return home ? fs::path(home) / tail : tail;
}

std::expected<Json, Outcome> preamble(std::string_view op, std::string_view params_text, std::string_view document,
                                      const PreambleTexts& texts) {
  auto refuse = [](std::string_view text) { return std::unexpected(Outcome{4, std::string(text)}); };
  if (::geteuid() == 0) return refuse(texts.administrator);
  if (params_text.size() > kParamsLimit) return refuse(texts.too_large);
  auto params = zorvik::parse_json_strict(params_text);
  if (!params) return refuse(texts.invalid);
  auto operations = zorvik::parse_json_strict(document);
  // The document is built into the plug-in: one that does not parse is a
  // build defect, and the call stops (the export glue turns this into -2).
  if (!operations || !operations->is_object()) throw std::logic_error("embedded operation document is not an object");
  if (!operations->contains(op) || !params->is_object()) return refuse(texts.unknown);
  return std::move(*params);
}

node_abi::Capabilities capabilities(std::string_view domain, std::string_view document,
                                    const std::set<std::string, std::less<>>& idempotent) {
  auto operations = zorvik::parse_json_strict(document);
  if (!operations || !operations->is_object()) throw std::logic_error("embedded operation document is not an object");
  node_abi::Capabilities record;
  record.domain = std::string(domain);
  // Json keeps members in ascending byte order of their names.
  for (const auto& [name, schema] : operations->items()) {
    node_abi::Op op;
    op.name = name;
    op.idempotent = idempotent.contains(name);
    op.input_schema = schema;
    record.ops.push_back(std::move(op));
  }
  return record;
}

std::string request_line(std::string_view op, const Json& params) {
  Json request = Json::object();
  request["op"] = std::string(op);
  request["params"] = params;
  std::string line = zorvik::compact_json(request);
  line += '\n';
  return line;
}

std::expected<void, std::string> check_private_dir(const fs::path& dir, std::string_view unavailable,
                                                   std::string_view unsafe) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return failed(unavailable);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid()) return failed(unsafe);
  return {};
}

std::expected<Outcome, std::string> submit(const fs::path& root, std::string_view op, const Json& params,
                                           const Profile& profile) {
  const ExchangeTexts& t = profile.texts;
  for (const fs::path& dir : {root, root / "nodes", root / profile.node_folder}) {
    if (auto ok = check_private_dir(dir, t.folder_unavailable, t.folder_unsafe); !ok)
      return std::unexpected(ok.error());
  }
  const fs::path socket_path = root / profile.socket_file;
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) return failed(t.socket_unavailable);
  if (!S_ISSOCK(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid()) return failed(t.socket_unsafe);

  zorvik::UniqueFd fd = connect_unix(socket_path);
  if (!fd.valid()) return failed(t.connect_failed);
  if (profile.check_peer_user) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer) ||
        peer.uid != ::geteuid())
      return failed(t.peer_rejected);
  }
  if (!set_limit(fd.get(), SO_RCVTIMEO, kReceiveSeconds) || !set_limit(fd.get(), SO_SNDTIMEO, kSendSeconds))
    return failed(t.timeout_unavailable);
  if (!write_whole(fd.get(), request_line(op, params))) return failed(t.write_failed);
  auto reply = read_until_closed(fd.get(), profile.reply_cap + 1);
  if (!reply) return failed(t.read_failed);
  if (reply->size() > profile.reply_cap) return failed(t.too_large);
  if (!zorvik::is_valid_utf8(*reply)) return failed(t.read_failed);
  return parse_reply(*reply, profile);
}

Outcome failure_outcome(std::string failure, const Profile& profile) {
  const bool unknown = !profile.unknown_marker.empty() && failure.find(profile.unknown_marker) != std::string::npos;
  return Outcome{unknown ? 8 : 4, std::move(failure)};
}

std::expected<Json, std::string> read_owner_only_json(const fs::path& file, const PolicyTexts& texts) {
  // The no-follow open walks an absolute path from "/"; a relative root is
  // taken from the working folder, and a ".." is not walked at all.
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  if (ec) return failed(texts.unavailable);
  const auto clean = fsutil::lexical_absolute(absolute);
  if (!clean) return failed(texts.unavailable);
  auto fd = fsutil::open_file_settled(*clean);
  if (!fd) return failed(texts.unavailable);
  if (fd->stat_failed) return failed(texts.metadata_unavailable);
  const struct stat& st = fd->st;
  if (st.st_size > static_cast<off_t>(kPolicyLimit) || (st.st_mode & 0777) != 0600 || st.st_nlink != 1 ||
      st.st_uid != ::geteuid())
    return failed(texts.unsafe);
  std::string text;
  char chunk[4096];
  while (text.size() <= kPolicyLimit) {
    const ssize_t n = ::read(fd->fd.get(), chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(texts.unreadable);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // Grown since it was measured: over the limit all the same.
  if (text.size() > kPolicyLimit) return failed(texts.unsafe);
  if (!zorvik::is_valid_utf8(text)) return failed(texts.unreadable);
  auto value = zorvik::parse_json_strict(text);
  if (!value) return failed(texts.invalid);
  return std::move(*value);
}

std::expected<std::string, std::string> read_binding(const fs::path& root, const BindingTexts& texts) {
  if (texts.check_folders) {
    for (const fs::path& dir : {root, root / "config"}) {
      if (auto ok = check_private_dir(dir, texts.folder_unavailable, texts.folder_unsafe); !ok)
        return std::unexpected(ok.error());
    }
  }
  auto policy = read_owner_only_json(root / "config" / "lumbra-read-policy.json", texts.policy);
  if (!policy) return std::unexpected(std::move(policy).error());
  auto binding = zorvik::json_text_member(*policy, "bindingId");
  if (!binding || binding->empty()) return failed(texts.absent);
  const Json* schema = zorvik::json_member(*policy, "schema");
  const Json* approved = zorvik::json_member(*policy, "readApproved");
  if (!schema || !schema->is_number_integer() || *schema != 1 || !approved || !approved->is_boolean())
    return failed(texts.invalid);
  return std::move(*binding);
}

}  // namespace local_socket
