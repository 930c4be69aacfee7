#include "local_socket/local_socket.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "common/fs.hpp"
#include "common/local_socket.hpp"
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

namespace {

// The profile's text for the step where the exchange stopped.
std::string_view text_of(zorvik::local_socket::Step step, const ExchangeTexts& t) {
  using Step = zorvik::local_socket::Step;
  switch (step) {
    case Step::folder_unavailable:
      return t.folder_unavailable;
    case Step::folder_unsafe:
      return t.folder_unsafe;
    case Step::socket_unavailable:
      return t.socket_unavailable;
    case Step::socket_unsafe:
      return t.socket_unsafe;
    case Step::peer:
      return t.peer_rejected;
    case Step::time_limits:
      return t.timeout_unavailable;
    case Step::write:
      return t.write_failed;
    case Step::read:
      return t.read_failed;
    case Step::too_large:
      return t.too_large;
    default:  // no socket, a name too long, no connection
      return t.connect_failed;
  }
}

}  // namespace

std::expected<Outcome, std::string> submit(const fs::path& root, std::string_view op, const Json& params,
                                           const Profile& profile) {
  const zorvik::local_socket::Client client{
      .private_dirs = {root, root / "nodes", root / profile.node_folder},
      .socket = root / profile.socket_file,
      .check_peer = profile.check_peer_user,
      .receive_limit = std::chrono::seconds(kReceiveSeconds),
      .send_limit = std::chrono::seconds(kSendSeconds),
      .reply_cap = profile.reply_cap,
  };
  auto reply = zorvik::local_socket::exchange(client, request_line(op, params));
  if (!reply) return failed(text_of(reply.error().step, profile.texts));
  if (!zorvik::is_valid_utf8(*reply)) return failed(profile.texts.read_failed);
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
      if (auto ok = zorvik::local_socket::check_private_dir(dir); !ok)
        return failed(ok.error().step == zorvik::local_socket::Step::folder_unavailable ? texts.folder_unavailable
                                                                                         : texts.folder_unsafe);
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
