#pragma once
// The desktop shell the app runs in, behind one interface: its event loop,
// the window "main", the tray item, the page's commands and events, the
// folder chooser. The product's shell and the test builds' headless shell
// back it.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "lumbra_app/lumbra.hpp"

namespace zorvik::desktop {

// A command's answer: its result as JSON text, or the failure's text (an
// upper-case code, or the shell's own refusal).
using CommandAnswer = std::expected<std::string, std::string>;

// Where one command's answer goes. It may be copied and called from any
// thread: the first call delivers, later ones are dropped, and when the
// last copy goes without a call the command answers "NO_RESULT", so that
// every command answers exactly once.
class CommandReply {
 public:
  explicit CommandReply(std::function<void(CommandAnswer)> deliver);
  void operator()(CommandAnswer answer) const;
  // Success with nothing to return (`null`).
  void done() const { (*this)(std::string("null")); }
  // True once an answer was given.
  bool answered() const;

 private:
  struct Once;
  std::shared_ptr<Once> once_;
};

// Routes one command of the page on the loop's thread, answering through
// `reply` there or later from another thread. False when `name` is not a
// command it has: the shell then refuses the call as an unknown command
// and `reply` stays unused.
using CommandRouter = std::function<bool(std::string_view name, const JsonNode& args, const CommandReply& reply)>;

// The shell's refusals of a call: a name no command has, and an argument
// that is missing or does not read as its command takes it.
std::string unknown_command(std::string_view name);
std::string invalid_args(std::string_view arg, std::string_view command, std::string_view why);

// The shell's reading of one argument of `command`: the member `arg` of
// `args` read by `read`, or the shell's refusal naming both.
template <class T, class Read>
std::expected<T, std::string> command_arg(std::string_view command, const JsonNode& args, std::string_view arg,
                                          Read&& read);

// The argument readers of the plain JSON types.
Result<bool> read_bool_arg(const JsonNode& node);
Result<std::string> read_text_arg(const JsonNode& node);

// The window "main": fixed 960 x 640, hidden at start, closing hides it.
struct WindowSpec {
  std::string label = "main";
  std::string title = "Zorvik Lumbra";
  int width = 960;
  int height = 640;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs `setup` once on the loop's thread, then the loop until `quit`;
  // the status to exit with. A failed set-up ends the loop with its error.
  virtual Result<int> run(const std::function<zorvik::Status()>& setup) = 0;
  // Safe from any thread.
  virtual void quit(int status) = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual zorvik::Status create_tray(const TrayItem& item) = 0;
  // Brings the tray item in line with `item`: the whole menu when
  // `menu_rebuilt`, else its entries' texts, check marks and availability;
  // then its icon and tooltip. Safe from any thread; returns once the loop
  // has applied it (or after a bounded wait). Failures are dropped.
  virtual void update_tray(const TrayItem& item, bool menu_rebuilt) = 0;
  // The check mark of the tray entry `id` as the user's click left it; none
  // without such an entry. On the loop's thread.
  virtual std::optional<bool> tray_checked(const std::string& id) = 0;
  // The window "main" is shown and not minimised.
  virtual bool window_visible() = 0;
  // The app event "lumbra://view" with the whole view.
  virtual void emit_view(const View& view) = 0;
  // The folders the user chose, or none when the chooser was cancelled.
  virtual std::optional<std::vector<std::string>> choose_folders() = 0;
  // Waits a bounded time until what was sent to the page has left, before
  // the process replaces its image. Safe from any thread but the loop's.
  virtual void flush() {}
};

// What the shell is built with. `on_menu` receives the id of the tray menu
// entry the user chose, on the loop's thread.
struct ShellConfig {
  WindowSpec window;
  CommandRouter router;
  std::function<void(const std::string& id)> on_menu;
  // After the window was hidden for a close request, on the loop's thread.
  std::function<void()> on_window_closed;
};

// The member `name` of a JSON object, as the shells read the page's
// messages; none when it is missing.
const JsonNode* json_member(const JsonNode& object, std::string_view name);

template <class T, class Read>
std::expected<T, std::string> command_arg(std::string_view command, const JsonNode& args, std::string_view arg,
                                          Read&& read) {
  const JsonNode* member = nullptr;
  if (args.kind == JsonNode::Kind::Object) {
    for (const auto& m : args.members) {
      if (m.name != arg) continue;
      // Two values for one argument: neither is taken.
      if (member != nullptr) return std::unexpected(invalid_args(arg, command, "duplicate key " + std::string(arg)));
      member = &m.value;
    }
  }
  if (member == nullptr) return std::unexpected(invalid_args(arg, command, "missing required key " + std::string(arg)));
  Result<T> value = std::forward<Read>(read)(*member);
  if (!value) return std::unexpected(invalid_args(arg, command, value.error().message()));
  return std::move(*value);
}

}  // namespace zorvik::desktop

namespace zorvik::desktop {

// The URL opener: the platform's `open` with `url`, which hands it to the
// user's browser; an error when it did not open it or `url` is no address
// ("scheme:..." without spaces or control characters).
zorvik::Status open_url(const std::string& url);

// The product's shell on the desktop the session names (zorvik_lumbra_gtk);
// an error when it cannot run here (no display).
Result<std::unique_ptr<Shell>> make_desktop_shell(ShellConfig config);

}  // namespace zorvik::desktop
