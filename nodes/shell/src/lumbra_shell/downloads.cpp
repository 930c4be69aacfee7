#include "lumbra_shell/downloads.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/openssl.hpp"
#include "common/text.hpp"
#include "lumbra_shell/writes.hpp"

namespace lumbra_shell::downloads {
namespace {

constexpr const char* kHostRule = "Download source must be an HTTPS DNS hostname on port 443 without credentials.";
constexpr const char* kNotAllowed = "This HTTPS download origin has not been explicitly allowed in Mac Settings.";
constexpr const char* kRefusedAddress = "Private, local and reserved network download sources are refused.";
constexpr const char* kSourceChanged =
    "DOWNLOAD_SOURCE_CHANGED: ETag or length changed; partial bytes were preserved and not joined to a new source.";
constexpr const char* kStagingLimits = "Download staging does not meet its owner/size limits.";

// Test builds take sources on loopback, which the test servers use, and
// give curl the test CA; other builds refuse loopback like any local address.
#ifdef ZORVIK_LUMBRA_SHELL_TEST_CA
constexpr bool kLoopbackSources = true;
#else
constexpr bool kLoopbackSources = false;
#endif

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool dns_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (;;) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), label_char))
      return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// An unsigned decimal number of the given type; one leading '+' is tolerated.
template <class T>
std::optional<T> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Exactly the four members, schema 1, this binding, switched on, and 1 to
// 8 entries; the entries themselves are left to the caller.
const Json* policy_origins(const Json& policy, std::string_view binding_id) {
  if (!policy.is_object() || policy.size() != 4) return nullptr;
  const Json* schema = zorvik::json_member(policy, "schema");
  const Json* binding = zorvik::json_member(policy, "binding_id");
  const Json* enabled = zorvik::json_member(policy, "enabled");
  const Json* origins = zorvik::json_member(policy, "allowed_origins");
  if (!schema || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1) return nullptr;
  if (!binding || !binding->is_string() || binding->get_ref<const std::string&>() != binding_id) return nullptr;
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return nullptr;
  if (!origins || !origins->is_array() || origins->empty() || origins->size() > 8) return nullptr;
  return origins;
}

bool refused_v4(std::uint32_t a) {
  struct Block {
    std::uint32_t base;
    int bits;
  };
  static constexpr Block kRefused[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12},
      {0xC0000000, 16}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 3},
  };
  if (kLoopbackSources && (a >> 24) == 127) return false;
  return std::any_of(std::begin(kRefused), std::end(kRefused), [a](const Block& b) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - b.bits);
    return (a & mask) == b.base;
  });
}

bool refused_v6(const in6_addr& a) {
  if (kLoopbackSources && IN6_IS_ADDR_LOOPBACK(&a)) return false;
  const unsigned char* b = a.s6_addr;
  if ((b[0] & 0xE0) != 0x20) return true;
  return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

std::string record_text(const Json& record, const char* name) {
  return zorvik::json_text_member(record, name).value_or("");
}

const Json& download_record(const Json& manifest) {
  static const Json kNone = Json::object();
  const Json* record = zorvik::json_member(manifest, "download");
  return record && record->is_object() ? *record : kNone;
}

// Opens a file from "/" without following any link.
::fsutil::Opened<zorvik::UniqueFd> open_file(const fs::path& path) {
  auto where = clean(path);
  if (!where) return std::unexpected(::fsutil::OpenFail::of(::fsutil::OpenFail::Kind::Missing));
  return ::fsutil::open_nofollow(*where, false);
}

// The partial file's size, when it opens safely.
std::optional<std::uint64_t> part_size(const fs::path& path) {
  auto file = open_file(path);
  struct stat st {};
  if (!file || ::fstat(file->get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// SHA-256 of an open file read 64 KiB at a time, as lower-case hex.
std::optional<std::string> file_sha256(int fd) {
  zorvik::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::nullopt;
  return zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

bool exit_zero(const Json& capture) {
  const Json* code = zorvik::json_member(capture, "exit_code");
  return code && code->is_number_integer() && code->get<std::int64_t>() == 0;
}

}  // namespace

Expected<Source> source(std::string_view url) {
  if (url.size() > 4096 || !std::all_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && c != '\\' && c != '#';
      }))
    return bad("Invalid HTTPS download URL.");
  if (!url.starts_with("https://")) return bad("Downloads require HTTPS.");
  std::string_view authority = url.substr(8);
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (authority.size() > 3 && authority.ends_with(":443")) authority.remove_suffix(4);
  std::string host = zorvik::ascii_lower(authority);
  if (!dns_host(host)) return bad(kHostRule);
  return Source{fmt::format("https://{}", host), std::move(host)};
}

Expected<void> allowed(const fs::path& root, std::string_view binding_id, std::string_view origin) {
  auto policy = secure_json(root / kPolicyFile);
  if (!policy) return std::unexpected(policy.error());
  const Json* origins = policy_origins(*policy, binding_id);
  if (!origins || std::none_of(origins->begin(), origins->end(), [origin](const Json& entry) {
        return entry.is_string() && entry.get_ref<const std::string&>() == origin;
      }))
    return denied(kNotAllowed);
  return {};
}

bool enabled(const fs::path& root, std::string_view binding_id) {
  auto policy = secure_json(root / kPolicyFile);
  if (!policy) return false;
  const Json* origins = policy_origins(*policy, binding_id);
  return origins && std::all_of(origins->begin(), origins->end(), [](const Json& entry) {
           if (!entry.is_string()) return false;
           auto parsed = source(entry.get_ref<const std::string&>());
           return parsed && parsed->origin == entry.get_ref<const std::string&>();
         });
}

Expected<std::string> resolve(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), "443", &hints, &found) != 0) return bad("Download source DNS unavailable.");
  const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  std::string first;
  for (const addrinfo* at = list.get(); at; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (at->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      if (refused_v4(ntohl(v4->sin_addr.s_addr))) return denied(kRefusedAddress);
      if (first.empty() && ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) first = text;
    } else if (at->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      if (refused_v6(v6->sin6_addr)) return denied(kRefusedAddress);
      if (first.empty() && ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) first = fmt::format("[{}]", text);
    } else {
      return denied(kRefusedAddress);
    }
  }
  if (first.empty()) return denied(kRefusedAddress);
  return fmt::format("{}:443:{}", host, first);
}

Command curl(std::string_view url, std::string_view pin) {
  Command out{std::string(kCurl),
              {"--disable",
               "--silent",
               "--show-error",
               "--fail",
               "--proto",
               "=https",
               "--proto-redir",
               "=https",
               "--max-redirs",
               "0",
               "--connect-timeout",
               "15",
               "--speed-limit",
               "1",
               "--speed-time",
               "30",
               "--resolve",
               std::string(pin),
               "--url",
               std::string(url)},
              {}};
#ifdef ZORVIK_LUMBRA_SHELL_TEST_CA
  out.args.insert(out.args.end(), {"--cacert", ZORVIK_LUMBRA_SHELL_TEST_CA});
#endif
  return out;
}

Command probe(std::string_view url, std::string_view pin) {
  Command out = curl(url, pin);
  out.args.insert(out.args.end(), {"--head", "--max-time", "20"});
  return out;
}

Expected<Headers> header_fields(std::string_view text) {
  Headers out;
  std::optional<std::uint64_t> length;
  std::optional<std::string> etag;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    if (line.size() > 4 && line.starts_with("HTTP/")) {
      std::vector<std::string_view> words;
      std::string_view rest = line;
      while (words.size() < 2) {
        const auto start = rest.find_first_not_of(" \t\v\f\r");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto stop = rest.find_first_of(" \t\v\f\r");
        words.push_back(rest.substr(0, stop));
        rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
      }
      out.status = words.size() == 2 ? decimal<std::uint16_t>(words[1]).value_or(0) : 0;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = zorvik::ascii_lower(line.substr(0, colon));
    const std::string_view value = trim_space(line.substr(colon + 1));
    if (name == "content-length") {
      if (length) return bad("Ambiguous download length.");
      length = decimal<std::uint64_t>(value);
    } else if (name == "etag") {
      if (etag) return bad("Ambiguous download ETag.");
      etag = std::string(value);
    }
  }
  if (!etag || etag->size() < 2 || etag->size() > 256 || etag->front() != '"' || etag->back() != '"' ||
      std::any_of(etag->begin(), etag->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return bad("Resumable downloads require a strong ETag.");
  if (!length || *length < 1 || *length > kMaxBytes)
    return bad("Download must report a length between 1 byte and 2GiB.");
  out.etag = std::move(*etag);
  out.length = *length;
  return out;
}

fs::path part(const fs::path& root, std::string_view id) {
  return root / "nodes/lumbra-shell/jobs" / fmt::format("{}.part", id);
}

void cleanup(const fs::path& root, std::string_view id) {
  ::unlink(part(root, id).c_str());
}

Answer prepare(const fs::path& root, const Json& params, std::string_view binding_id) {
  const std::string url = zorvik::json_text_member(params, "url").value_or("");
  auto from = source(url);
  if (!from) return std::unexpected(from.error());
  if (auto ok = allowed(root, binding_id, from->origin); !ok) return std::unexpected(ok.error());
  auto pin = resolve(from->host);
  if (!pin) return std::unexpected(pin.error());
  const std::string path = zorvik::json_text_member(params, "path").value_or("");
  if (auto folder = writes::validate_download_destination(root, path, binding_id); !folder)
    return std::unexpected(folder.error());

  auto capture = run_capture(probe(url, *pin), kProbeSeconds, CaptureMode::Head, 0);
  if (!capture) return std::unexpected(capture.error());
  const Json* truncated = zorvik::json_member(*capture, "truncated");
  if (!exit_zero(*capture) || (truncated && truncated->is_boolean() && truncated->get<bool>()))
    return bad("Download metadata could not be verified.");
  auto headers = header_fields(zorvik::json_text_member(*capture, "stdout").value_or(""));
  if (!headers) return std::unexpected(headers.error());
  if (headers->status != 200) return bad("Download source must return HTTP 200 directly; redirects are not followed.");
  // Lower case, as the worker compares its own lower-case digest exactly.
  return Json{
      {"etag", headers->etag},
      {"expected_sha256", zorvik::ascii_lower(zorvik::json_text_member(params, "expected_sha256").value_or(""))},
      {"host", from->host},
      {"origin", from->origin},
      {"path", path},
      {"total_bytes", headers->length},
      {"url", url}};
}

Json progress(const fs::path& root, std::string_view id, const Json& manifest) {
  const Json* record = zorvik::json_member(manifest, "download");
  if (!record || !record->is_object()) return nullptr;
  const Json* path = zorvik::json_member(*record, "path");
  const Json* total = zorvik::json_member(*record, "total_bytes");
  return Json{{"bytes_received", part_size(part(root, id)).value_or(0)},
              {"path", path ? *path : Json(nullptr)},
              {"total_bytes", total ? *total : Json(nullptr)}};
}

Expected<Command> command(const fs::path& root, std::string_view id, const Json& manifest) {
  const std::string binding = zorvik::json_text_member(manifest, "binding_id").value_or("");
  const Json& record = download_record(manifest);
  if (auto ok = allowed(root, binding, record_text(record, "origin")); !ok) return std::unexpected(ok.error());
  if (auto folder = writes::validate_download_destination(root, record_text(record, "path"), binding); !folder)
    return std::unexpected(folder.error());
  auto pin = resolve(record_text(record, "host"));
  if (!pin) return std::unexpected(pin.error());
  const std::string url = record_text(record, "url");
  auto capture = run_capture(probe(url, *pin), kProbeSeconds, CaptureMode::Head, 0);
  if (!capture) return std::unexpected(capture.error());
  auto headers = header_fields(zorvik::json_text_member(*capture, "stdout").value_or(""));
  if (!headers) return std::unexpected(headers.error());
  const Json* total = zorvik::json_member(record, "total_bytes");
  if (!exit_zero(*capture) || headers->status != 200 || headers->etag != record_text(record, "etag") || !total ||
      *total != Json(headers->length))
    return bad(kSourceChanged);

  const fs::path staging = part(root, id);
  zorvik::UniqueFd created(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (created.valid()) {
    if (::fchmod(created.get(), 0600) != 0 || ::fsync(created.get()) != 0)
      return denied("Download staging unavailable.");
  } else if (errno != EEXIST) {
    return denied("Download staging unavailable.");
  }
  created.reset();
  auto file = open_file(staging);
  if (!file) return denied("Unsafe download staging file.");
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return denied("Download staging metadata unavailable.");
  if (static_cast<std::uint64_t>(st.st_size) > headers->length || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid())
    return denied(kStagingLimits);

  Command run = curl(url, *pin);
  run.args.insert(run.args.end(), {"--header", fmt::format("If-Match: {}", headers->etag)});
  // A partial file that already holds every byte (its transfer ended but the
  // job did not complete) has nothing left to ask for: a range from its end
  // is refused by the server. It is fetched again from the start instead.
  if (static_cast<std::uint64_t>(st.st_size) < headers->length) run.args.insert(run.args.end(), {"--continue-at", "-"});
  run.args.insert(run.args.end(), {"--max-filesize", std::to_string(headers->length), "--output", staging.native()});
  return run;
}

Expected<void> finish(const fs::path& root, std::string_view id, const Json& manifest) {
  const Json& record = download_record(manifest);
  const fs::path staging = part(root, id);
  auto file = open_file(staging);
  if (!file) return denied("Downloaded file unavailable.");
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return denied("Download size unavailable.");
  const std::uint64_t expected = zorvik::json_unsigned(zorvik::json_member(record, "total_bytes")).value_or(0);
  if (static_cast<std::uint64_t>(st.st_size) != expected)
    return bad("DOWNLOAD_LENGTH_MISMATCH: partial bytes retained; destination unchanged.");
  const auto digest = file_sha256(file->get());
  if (!digest) return denied("Download checksum unavailable.");
  const Json* wanted = zorvik::json_member(record, "expected_sha256");
  if (!wanted || !wanted->is_string() || wanted->get_ref<const std::string&>() != *digest)
    return bad("DOWNLOAD_CHECKSUM_MISMATCH: destination unchanged.");
  return writes::commit_download(root, record_text(record, "path"),
                                 zorvik::json_text_member(manifest, "binding_id").value_or(""), staging, id);
}

}  // namespace lumbra_shell::downloads
