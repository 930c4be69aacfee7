#include "rtc/lumbra/screen_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/byte_order.hpp"
#include "common/json.hpp"
#include "platform/paths.hpp"

namespace zorvik_agent::rtc_join::lumbra {

using zorvik::Error;
using zorvik::fail;
using zorvik::Json;
using zorvik::Result;
using zorvik::Status;
using zorvik::UniqueFd;

namespace {

constexpr std::size_t kReplyMaxBytes = kInputMaxBytes + 1;
constexpr int kIoLimitSeconds = 2;

// Examined without following a final link; the nine permission bits compared.
Result<bool> owned_with_mode(const std::filesystem::path& path, mode_t kind, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::from_errno("inspect " + path.string(), errno));
  return (st.st_mode & S_IFMT) == kind && (st.st_mode & 0777) == mode && st.st_uid == ::geteuid();
}

Status write_all(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("write " + std::string(what), errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Exactly `size` bytes into `out`; an end of stream before them is an error.
Status read_exact(int fd, char* out, std::size_t size, std::string_view what) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("read " + std::string(what), errno));
    }
    if (n == 0) return fail("read " + std::string(what) + ": connection closed early");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::string session_request(std::string_view kind, const Permit& permit) {
  Json request = {{"generation", permit.generation}, {"kind", kind}, {"session_id", permit.session_id}};
  return request.dump() + "\n";
}

}  // namespace

bool frame_header_valid(std::uint32_t width, std::uint32_t height, std::uint64_t byte_count) {
  auto side_ok = [](std::uint32_t v) { return v >= 1 && v <= kFrameMaxSide && v % 2 == 0; };
  return side_ok(width) && side_ok(height) && byte_count == std::uint64_t{width} * height * 4;
}

std::string frame_request(const Permit& permit) {
  return session_request("frame", permit);
}
std::string disconnect_request(const Permit& permit) {
  return session_request("disconnect", permit);
}

Result<UniqueFd> socket() {
  const auto root = zorvik_core::paths::resolve_root();
  for (const auto& dir : {root, root / "nodes", root / "nodes" / "lumbra-rtc"})
    if (!ZV_TRY(owned_with_mode(dir, S_IFDIR, 0700))) return fail("unsafe RTC directory");
  const auto path = root / "nodes" / "lumbra-rtc" / "r.sock";
  if (!ZV_TRY(owned_with_mode(path, S_IFSOCK, 0600))) return fail("unsafe RTC app socket");

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("RTC app socket path too long");
  std::memcpy(address.sun_path, text.data(), text.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::from_errno("create RTC socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return fail(Error::from_errno("connect " + text, errno));
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
    return fail("RTC socket peer rejected");
  const timeval limit{.tv_sec = kIoLimitSeconds, .tv_usec = 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0)
    return fail(Error::from_errno("set RTC socket time limits", errno));
  return fd;
}

Result<std::optional<Frame>> frame(const Permit& permit) {
  if (!still_valid(permit)) return fail("RTC permit revoked");
  const UniqueFd fd = ZV_TRY(socket());
  ZV_TRY(write_all(fd.get(), frame_request(permit), "RTC frame request"));
  std::uint8_t header[12];
  ZV_TRY(read_exact(fd.get(), reinterpret_cast<char*>(header), sizeof(header), "RTC frame header"));
  const std::uint32_t width = zorvik::load_be32(header, 0);
  const std::uint32_t height = zorvik::load_be32(header, 4);
  const std::uint32_t count = zorvik::load_be32(header, 8);
  if (width == 0 && height == 0 && count == 0) return std::optional<Frame>();
  // Checked before anything is allocated: the peer's numbers bound the buffer.
  if (!frame_header_valid(width, height, count)) return fail("RTC frame invalid");
  Frame f{.width = width, .height = height, .pixels = std::string(count, '\0')};
  ZV_TRY(read_exact(fd.get(), f.pixels.data(), f.pixels.size(), "RTC frame pixels"));
  if (!still_valid(permit)) return fail("RTC permit revoked during frame read");
  return std::optional<Frame>(std::move(f));
}

Status input(std::string_view packet, std::string_view sender, std::string_view room_id) {
  if (packet.size() > kInputMaxBytes) return fail("RTC input too large");
  const Permit permit = ZV_TRY(for_room(room_id));
  if (!permit.control || sender != permit.controller_identity) return fail("RTC input sender rejected");
  const Json message = ZV_TRY(zorvik::parse_json_strict(packet));
  auto text_is = [&](std::string_view name, std::string_view want) {
    const Json* m = zorvik::json_member(message, name);
    return m && m->is_string() && m->get_ref<const std::string&>() == want;
  };
  if (!text_is("type", "lumbra_input") || !text_is("session_id", permit.session_id) ||
      !text_is("generation", permit.generation))
    return fail("RTC input target rejected");
  const UniqueFd fd = ZV_TRY(socket());
  const Json request = {{"kind", "input"}, {"packet", message}, {"sender", sender}};
  ZV_TRY(write_all(fd.get(), request.dump() + "\n", "RTC input request"));
  std::string reply;
  char buffer[1024];
  while (reply.size() < kReplyMaxBytes) {
    const ssize_t n = ::recv(fd.get(), buffer, std::min(sizeof(buffer), kReplyMaxBytes - reply.size()), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("read RTC input reply", errno));
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  const Json answer = ZV_TRY(zorvik::parse_json_strict(reply));
  const Json* ok = zorvik::json_member(answer, "ok");
  if (!ok || *ok != Json(true)) return fail("RTC app rejected input");
  return {};
}

void disconnect(const Permit& permit) {
  auto fd = socket();
  if (!fd) return;
  (void)write_all(fd->get(), disconnect_request(permit), "RTC disconnect request");
}

}  // namespace zorvik_agent::rtc_join::lumbra
