#include "lumbra_app/screen/screen.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "lumbra_app/pipe_write.hpp"

namespace zorvik::desktop::screen {

namespace {

// The whole line, or false once a write fails.
bool write_line(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write_quietly(fd, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<ScreenState> parse_state(std::string_view line) {
  auto doc = zorvik::parse_json_strict(zorvik::trim(line));
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* event = zorvik::json_member(*doc, "event");
  if (!event || !event->is_string() || event->get<std::string>() != "screen") return std::nullopt;
  ScreenState s;
  const std::array<std::pair<std::string_view, bool*>, 6> flags{{{"standing", &s.standing},
                                                                 {"sharing", &s.sharing},
                                                                 {"capturing", &s.capturing},
                                                                 {"control", &s.control},
                                                                 {"observing", &s.observing},
                                                                 {"screenRecording", &s.screen_recording}}};
  for (const auto& [name, slot] : flags) {
    const Json* v = zorvik::json_member(*doc, name);
    if (!v) continue;
    if (!v->is_boolean()) return std::nullopt;
    *slot = v->get<bool>();
  }
  if (const Json* v = zorvik::json_member(*doc, "displays")) {
    // A number with a fraction or an exponent is read as a float: refused.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) return std::nullopt;
    const auto n = v->get<std::uint64_t>();
    if (n > 0xffff'ffffULL) return std::nullopt;
    s.displays = static_cast<std::uint32_t>(n);
  }
  return s;
}

bool Screen::send(std::string_view word) {
  std::string line = R"({"command":)" + zorvik::Json(std::string(word)).dump() + "}\n";
  std::lock_guard lock(input_mutex_);
  if (!input_.valid()) return false;
  if (write_line(input_.get(), line)) return true;
  input_.reset();
  return false;
}

void Screen::want(bool on) {
  const auto known = state();
  if (known && known->standing != on) send(on ? "on" : "off");
  settle();
}

void Screen::settle() {
  if (!prepare_pending.load()) return;
  const auto known = state();
  if (!known || !known->screen_recording) return;
  if (send("prepare")) prepare_pending = false;
}

bool Screen::capturing() const {
  const auto known = state();
  return known && known->capturing;
}

void Screen::restart() {
  {
    std::lock_guard lock(process_mutex_);
    if (!pidfd_.valid()) return;
  }
  forget_state();
  std::lock_guard lock(process_mutex_);
  // A pidfd names this host only: a reaped one takes no signal, and its
  // process id reused by another program is never reached.
  if (pidfd_.valid()) (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0);
}

std::optional<ScreenState> Screen::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void Screen::attach(zorvik::UniqueFd input, zorvik::UniqueFd pidfd) {
  {
    std::lock_guard lock(input_mutex_);
    input_ = std::move(input);
  }
  std::lock_guard lock(process_mutex_);
  pidfd_ = std::move(pidfd);
}

void Screen::store(const ScreenState& state) {
  std::lock_guard lock(state_mutex_);
  state_ = state;
}

void Screen::forget_state() {
  std::lock_guard lock(state_mutex_);
  state_.reset();
}

void Screen::forget_process() {
  std::lock_guard lock(process_mutex_);
  pidfd_.reset();
}

void Screen::drop_input() {
  std::lock_guard lock(input_mutex_);
  input_.reset();
}

void Screen::set_capturing(bool on) {
  ScreenState s;
  s.capturing = on;
  store(s);
}

}  // namespace zorvik::desktop::screen
