#pragma once
// The tests' GTK 3 application (tools/gtk_test_app.cpp, the program
// zorvik-gtk-test-app) started on a display session, as the test process's
// user or another one the session admits, and driven over its standard
// input (commands listed in the tool's source) while its JSON lines are
// gathered: replies ({"reply": verb}) in order, records ("event", "ready")
// as they come.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "testing/background_process.hpp"
#include "testing/display_session.hpp"
#include "testing/scoped_signal.hpp"

namespace zorvik::testing {

struct GtkTestAppOptions {
  std::string title1 = "Zorvik Test Main";
  std::string title2 = "Zorvik Test Files";
  // Runs as this user (setpriv) with the session's environment for it.
  std::optional<std::string> user{};
};

class GtkTestApp {
 public:
  // Starts the application and waits until both its windows are mapped.
  static Result<std::unique_ptr<GtkTestApp>> start(const DisplaySession& session, GtkTestAppOptions options = {});
  // Quits it (closing its input) and waits; kills it when it does not end.
  ~GtkTestApp();
  GtkTestApp(const GtkTestApp&) = delete;
  GtkTestApp& operator=(const GtkTestApp&) = delete;

  // Sends one command and waits for its reply (an "error" line, an ended
  // application or no reply within `limit` is an error).
  Result<Json> command(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Writes a line without waiting for any reply ("go" after "block").
  Status send(const std::string& line);
  // Waits for the next reply line, e.g. {"reply":"go"} after a block.
  Result<Json> reply(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The records so far, and a wait until `done` holds for them.
  std::vector<Json> records() const;
  bool wait_records(const std::function<bool(const std::vector<Json>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // "label <hex>" and "title <n> <hex>" take UTF-8 as hexadecimal.
  static std::string hex(const std::string& text);

  // The application's own process id (not setpriv's: it execs).
  pid_t pid() const { return process_->pid(); }

 private:
  GtkTestApp() = default;
  void read_lines();

  ScopedSignal no_sigpipe_{SIGPIPE, SIG_IGN};
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  std::mutex command_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<Json> replies_;
  std::vector<Json> records_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace zorvik::testing
