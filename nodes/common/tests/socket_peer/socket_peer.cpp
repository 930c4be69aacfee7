// A stand-in for the local peer a plug-in talks to (screen host, browser
// broker): it serves a Unix-domain stream socket, reads one request line per
// connection, records it, answers as a script says and closes. Usage:
//
//   zorvik-socket-peer --socket <path> --script <file> --record <file>
//                      [--user <name>] [--any-peer]
//
// --record is opened (appending) before anything else, then with --user the
// program drops to that user (when it runs as root), makes the bytes of the
// script's frame and header rules, then binds the socket with mode 0600 and
// listens. It serves one connection at a time until it is killed. Unless
// --any-peer, a connection from a process of another user is closed unread.
//
// The script is a JSON array of rules, tried in order on each request; the
// first whose "op" (when given) equals the request's `op`, whose "kind"
// (when given) equals the request's `kind`, whose "contract"
// (when given) equals `params.contract` and whose "match" (when given, an
// object) has each member equal to the member of that name in `params`
// decides the reply:
//
//   {"answer": <JSON>}                       the value's compact text
//   {"raw": "<text>"} / {"raw_hex": "<hex>"} these bytes as they are
//   {"code": C, "message_bytes": N}          {"code":C,"message":"xx…"}, N x's
//   {"code": C, "total_bytes": N}            the same, padded to N bytes in all
//   {"close": true}                          no answer
//   {"frame": {"width": W, "height": H, "colours": [[B, G, R, A], ...]}}
//                                            a binary frame: a 12-byte header
//                                            (width, height, byte count, each
//                                            32-bit big-endian) and W x H BGRA
//                                            pixels of the rule's next colour,
//                                            the sequence starting again at its end
//   {"header": [W, H, N], "pixel_bytes": P}  that header and P bytes (0 when
//                                            not given), then the connection
//                                            closes: zero, broken or cut frames
//
// A frame or header rule may carry "after_header_touch" (a file created once
// the header is sent) and "after_header_wait" (a file waited for, at most
// 30 s, before the rest is sent), so that a test can act in mid-reply.
// A rule with "times": N answers only its first N matching requests and is
// passed over after them. Any reply may also carry "delay_ms" (wait before answering) and
// "chunk_bytes" (send in chunks of that size). With no rule matching, the
// connection is closed without an answer.
//
// Each request line is appended to the record file as received, up to and
// including its line feed, before the answer goes out. One line per event on
// standard error: "ready" once listening; per connection "request", "empty"
// (closed before a byte arrived), "partial" (closed before a line feed) or
// "rejected uid N". Exit status 2 for a usage or set-up error.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"

namespace {

using zorvik::Json;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "zorvik-socket-peer: %s\n", why.c_str());
  std::exit(2);
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

struct Options {
  std::string socket;
  std::string script;
  std::string record;
  std::optional<std::string> user;
  bool any_peer = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(std::string("missing value of ") + argv[i]);
      return argv[++i];
    };
    if (word == "--socket") {
      o.socket = value();
    } else if (word == "--script") {
      o.script = value();
    } else if (word == "--record") {
      o.record = value();
    } else if (word == "--user") {
      o.user = value();
    } else if (word == "--any-peer") {
      o.any_peer = true;
    } else {
      die("unknown argument " + std::string(word));
    }
  }
  if (o.socket.empty() || o.script.empty() || o.record.empty()) die("--socket, --script and --record are required");
  return o;
}

void drop_to(const std::string& name) {
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw) die("no user " + name);
  if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
    die("cannot become " + name);
}

// The rule that answers `request` (a parsed line), or none.
const Json* rule_for(const Json& script, const Json& request) {
  static std::map<const Json*, std::size_t> used;
  const Json* op = zorvik::json_member(request, "op");
  const Json* kind = zorvik::json_member(request, "kind");
  const Json* params = zorvik::json_member(request, "params");
  const Json* contract = params ? zorvik::json_member(*params, "contract") : nullptr;
  for (const Json& rule : script) {
    if (const Json* want = zorvik::json_member(rule, "op"); want && (!op || *want != *op)) continue;
    if (const Json* want = zorvik::json_member(rule, "kind"); want && (!kind || *want != *kind)) continue;
    if (const Json* want = zorvik::json_member(rule, "contract"); want && (!contract || *want != *contract)) continue;
    if (const Json* match = zorvik::json_member(rule, "match"); match && match->is_object()) {
      bool all = params != nullptr;
      for (const auto& [name, value] : match->items()) {
        const Json* have = all ? zorvik::json_member(*params, name) : nullptr;
        all = have && *have == value;
      }
      if (!all) continue;
    }
    if (const Json* times = zorvik::json_member(rule, "times"); times && used[&rule] >= times->get<std::size_t>())
      continue;
    ++used[&rule];
    return &rule;
  }
  return nullptr;
}

// The bytes of a reply rule; none for a close without answer.
std::optional<std::string> reply_bytes(const Json& rule) {
  if (rule.value("close", false)) return std::nullopt;
  if (const Json* answer = zorvik::json_member(rule, "answer")) return zorvik::compact_json(*answer);
  if (auto raw = zorvik::json_text_member(rule, "raw")) return *raw;
  if (auto hex = zorvik::json_text_member(rule, "raw_hex")) {
    auto bytes = zorvik::hex_decode(*hex);
    if (!bytes) die("raw_hex is not hexadecimal");
    return *bytes;
  }
  const Json code = rule.value("code", Json(0));
  const std::string head = "{\"code\":" + zorvik::compact_json(code) + ",\"message\":\"";
  const std::string tail = "\"}";
  if (rule.contains("message_bytes")) return head + std::string(rule["message_bytes"].get<std::size_t>(), 'x') + tail;
  if (rule.contains("total_bytes")) {
    const std::size_t total = rule["total_bytes"].get<std::size_t>();
    if (total < head.size() + tail.size()) die("total_bytes below the reply's frame");
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  }
  die("a rule says nothing to answer");
}

void send_all(int fd, std::string_view bytes, std::size_t chunk) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), chunk);
    const ssize_t sent = ::send(fd, bytes.data(), n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return;  // the client went away; nothing to tell it
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A frame or header rule's bytes: its header and its pixels, one body per
// colour of a frame rule. Made before the peer listens: filling a full-screen
// frame per request takes longer, on a loaded machine, than a client waits.
struct Binary {
  std::string header;
  std::vector<std::string> bodies;
};

// W x H copies of one four-byte pixel, filled by doubling what is there.
std::string filled(const std::string& pixel, std::size_t count) {
  const std::size_t total = pixel.size() * count;
  std::string body = total ? pixel : std::string();
  body.reserve(total);
  while (body.size() < total) body.append(body, 0, std::min(body.size(), total - body.size()));
  return body;
}

std::map<const Json*, Binary> prepare_binaries(const Json& script) {
  std::map<const Json*, Binary> out;
  for (const Json& rule : script) {
    if (const Json* frame = zorvik::json_member(rule, "frame")) {
      const auto width = frame->at("width").get<std::uint32_t>();
      const auto height = frame->at("height").get<std::uint32_t>();
      const Json& colours = frame->at("colours");
      if (!colours.is_array() || colours.empty()) die("a frame rule needs colours");
      Binary& b = out[&rule];
      b.header = be32(width) + be32(height) + be32(width * height * 4);
      for (const Json& colour : colours) {
        std::string pixel;
        for (const Json& c : colour) pixel.push_back(static_cast<char>(c.get<std::uint8_t>()));
        if (pixel.size() != 4) die("a colour is four bytes B, G, R, A");
        b.bodies.push_back(filled(pixel, std::size_t{width} * height));
      }
    } else if (const Json* fields = zorvik::json_member(rule, "header")) {
      Binary& b = out[&rule];
      for (const Json& f : *fields) b.header += be32(f.get<std::uint32_t>());
      b.bodies.emplace_back(rule.value("pixel_bytes", std::size_t{0}), '\x7f');
    }
  }
  return out;
}

// A frame or header rule: its header, then (after the rule's hooks) its pixels.
void send_binary(int client, const Json& rule, const Binary& binary, std::size_t& next_colour) {
  const std::string& body = binary.bodies.at(next_colour++ % binary.bodies.size());
  send_all(client, binary.header, binary.header.size());
  if (auto touch = zorvik::json_text_member(rule, "after_header_touch")) {
    const int fd = ::open(touch->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  if (auto wait = zorvik::json_text_member(rule, "after_header_wait")) {
    for (int i = 0; i < 3000 && ::access(wait->c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  send_all(client, body, rule.value("chunk_bytes", body.size() + 1));
}

void serve(int client, const Json& script, const std::map<const Json*, Binary>& binaries, int record, bool any_peer) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (!any_peer && (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())) {
    say("rejected uid " + std::to_string(peer.uid));
    return;
  }
  std::string line;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  if (line.empty()) {
    say("empty");
    return;
  }
  if (!zorvik::write_all(record, line)) die("cannot write the record");
  if (line.find('\n') == std::string::npos) {
    say("partial");
    return;
  }
  say("request");
  auto request = zorvik::parse_json_strict(std::string_view(line).substr(0, line.find('\n')));
  const Json* rule = request ? rule_for(script, *request) : nullptr;
  if (!rule) return;
  if (auto delay = rule->value("delay_ms", 0); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // Each frame rule keeps its own place in its colour sequence.
  static std::map<const Json*, std::size_t> colour_of;
  if (auto binary = binaries.find(rule); binary != binaries.end()) {
    send_binary(client, *rule, binary->second, colour_of[rule]);
    return;
  }
  auto bytes = reply_bytes(*rule);
  if (!bytes) return;
  send_all(client, *bytes, rule->value("chunk_bytes", bytes->size() + 1));
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const int record = ::open(o.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (record < 0) die("cannot open " + o.record);
  auto script_text = zorvik::read_file(o.script);
  if (!script_text) die("cannot read " + o.script);
  auto script = zorvik::parse_json_strict(*script_text);
  if (!script || !script->is_array()) die("the script is not a JSON array");
  if (o.user && ::geteuid() == 0) drop_to(*o.user);
  const auto binaries = prepare_binaries(*script);

  zorvik::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (o.socket.size() >= sizeof(address.sun_path)) die("socket path too long");
  std::memcpy(address.sun_path, o.socket.data(), o.socket.size());
  // A socket left by an earlier peer on the same path is replaced.
  struct stat st {};
  if (::lstat(o.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(o.socket.c_str());
  ::umask(0177);
  if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(o.socket.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0)
    die("cannot listen on " + o.socket + ": " + std::strerror(errno));
  say("ready");
  for (;;) {
    zorvik::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die(std::string("accept: ") + std::strerror(errno));
    }
    serve(client.get(), *script, binaries, record, o.any_peer);
  }
}
