#include "rtc/lumbra/screen_socket.hpp"

#include <cerrno>
#include <chrono>

#include "common/byte_order.hpp"
#include "common/json.hpp"
#include "common/local_socket.hpp"
#include "platform/paths.hpp"

namespace zorvik_agent::rtc::lumbra {

using zorvik::Error;
using zorvik::fail;
using zorvik::Json;
using zorvik::Result;
using zorvik::Status;
using zorvik::UniqueFd;

namespace {

constexpr std::size_t kReplyMaxBytes = kInputMaxBytes + 1;
constexpr int kIoLimitSeconds = 2;

Status write_all(int fd, std::string_view bytes, std::string_view what) {
  auto sent = zorvik::local_socket::send_all(fd, bytes);
  if (!sent) return fail(Error::from_errno("write " + std::string(what), sent.error().error));
  return {};
}

// Exactly `size` bytes into `out`; an end of stream before them is an error.
Status read_exact(int fd, char* out, std::size_t size, std::string_view what) {
  auto got = zorvik::local_socket::read_exact(fd, out, size);
  if (got) return {};
  if (got.error().error == 0) return fail("read " + std::string(what) + ": connection closed early");
  return fail(Error::from_errno("read " + std::string(what), got.error().error));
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
  using zorvik::local_socket::Step;
  const auto root = zorvik_core::paths::resolve_root();
  const zorvik::local_socket::Client client{
      .private_dirs = {root, root / "nodes", root / "nodes" / "lumbra-rtc"},
      .socket = root / "nodes" / "lumbra-rtc" / "r.sock",
      .check_peer = true,
      .receive_limit = std::chrono::seconds(kIoLimitSeconds),
      .send_limit = std::chrono::seconds(kIoLimitSeconds),
  };
  auto opened = zorvik::local_socket::open(client);
  if (opened) return std::move(*opened);
  const auto& [step, error, path] = opened.error();
  switch (step) {
    case Step::folder_unavailable:
    case Step::socket_unavailable:
      return fail(Error::from_errno("inspect " + path.string(), error));
    case Step::folder_unsafe:
      return fail("unsafe RTC directory");
    case Step::socket_unsafe:
      return fail("unsafe RTC app socket");
    case Step::name_too_long:
      return fail("RTC app socket path too long");
    case Step::create:
      return fail(Error::from_errno("create RTC socket", error));
    case Step::peer:
      return fail("RTC socket peer rejected");
    case Step::time_limits:
      return fail(Error::from_errno("set RTC socket time limits", error));
    default:
      return fail(Error::from_errno("connect " + client.socket.string(), error));
  }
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
  auto reply = zorvik::local_socket::read_until_closed(fd.get(), kReplyMaxBytes);
  if (!reply) return fail(Error::from_errno("read RTC input reply", reply.error().error));
  const Json answer = ZV_TRY(zorvik::parse_json_strict(*reply));
  const Json* ok = zorvik::json_member(answer, "ok");
  if (!ok || *ok != Json(true)) return fail("RTC app rejected input");
  return {};
}

void disconnect(const Permit& permit) {
  auto fd = socket();
  if (!fd) return;
  (void)write_all(fd->get(), disconnect_request(permit), "RTC disconnect request");
}

}  // namespace zorvik_agent::rtc::lumbra
