// The agent as the screen host's tests need it: the agent's own RTC socket
// client (frame, input, disconnect) under ZORVIK_ROOT, and raw lines over
// the same checked connection. Copied into the slots and signed by the
// tests; prints one line of what it got.
//   zorvik-screen-agent-probe frame
//   zorvik-screen-agent-probe input <packet> <sender> <room>
//   zorvik-screen-agent-probe disconnect
//   zorvik-screen-agent-probe raw <line>     ("<byte count> <hex of the reply>")
//   zorvik-screen-agent-probe frames <n>     (n frames, one permit read first: "frames <count of frames> <w>x<h>")
//   zorvik-screen-agent-probe pull <n> <line> (n raw exchanges, replies counted: "pulled <bytes>")
//   zorvik-screen-agent-probe wait           ("waiting", then runs until its input ends)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/local_socket.hpp"
#include "rtc/lumbra/permit.hpp"
#include "rtc/lumbra/screen_socket.hpp"

namespace {

namespace lumbra = zorvik_agent::rtc::lumbra;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

int say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  return 0;
}

int frame() {
  auto permit = lumbra::permit();
  if (!permit) return say("error " + permit.error().render());
  auto got = lumbra::frame(*permit);
  if (!got) return say("error " + got.error().render());
  if (!*got) return say("none");
  return say("frame " + std::to_string((*got)->width) + " " + std::to_string((*got)->height) + " " +
             hex((*got)->pixels));
}

int raw(std::string_view line) {
  auto fd = lumbra::socket();
  if (!fd) return say("error " + fd.error().render());
  if (!zorvik::local_socket::send_all(fd->get(), std::string(line) + "\n")) return say("error write");
  auto reply = zorvik::local_socket::read_until_closed(fd->get(), 1 << 20);
  // A server that closes with the request unread resets the connection:
  // nothing was answered either way.
  if (!reply) return say("0 ");
  return say(std::to_string(reply->size()) + " " + hex(*reply));
}

// `n` frames of the permit's session, for the benchmarks: each request
// checks the permit again before and after, as the frame pump's do.
int frames(long n) {
  auto permit = lumbra::permit();
  if (!permit) return say("error " + permit.error().render());
  long count = 0;
  std::string size = "0x0";
  for (long i = 0; i < n; ++i) {
    auto got = lumbra::frame(*permit);
    if (!got) return say("error " + got.error().render());
    if (!*got) continue;
    ++count;
    size = std::to_string((*got)->width) + "x" + std::to_string((*got)->height);
  }
  return say("frames " + std::to_string(count) + " " + size);
}

int pull(long n, std::string_view line) {
  std::size_t total = 0;
  for (long i = 0; i < n; ++i) {
    auto fd = lumbra::socket();
    if (!fd) return say("error " + fd.error().render());
    if (!zorvik::local_socket::send_all(fd->get(), std::string(line) + "\n")) return say("error write");
    auto reply = zorvik::local_socket::read_until_closed(fd->get(), 16 << 20);
    if (!reply) return say("error read");
    total += reply->size();
  }
  return say("pulled " + std::to_string(total));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "frame" && argc == 2) return frame();
  if (mode == "raw" && argc == 3) return raw(argv[2]);
  if (mode == "frames" && argc == 3) return frames(std::strtol(argv[2], nullptr, 10));
  if (mode == "pull" && argc == 4) return pull(std::strtol(argv[2], nullptr, 10), argv[3]);
  if (mode == "wait" && argc == 2) {
    say("waiting");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
  }
  if (mode == "input" && argc == 5) {
    auto done = lumbra::input(argv[2], argv[3], argv[4]);
    return say(done ? "ok" : "error " + done.error().render());
  }
  if (mode == "disconnect" && argc == 2) {
    auto permit = lumbra::permit();
    if (!permit) return say("error " + permit.error().render());
    lumbra::disconnect(*permit);
    return say("sent");
  }
  std::fputs(
      "usage: zorvik-screen-agent-probe frame | frames <n> | input <packet> <sender> <room> | disconnect | raw <line> "
      "| pull <n> <line> | wait\n",
      stderr);
  return 2;
}
