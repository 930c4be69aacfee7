#include "testing/gtk_test_app.hpp"

#include "testing/line_child.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace zorvik::testing {

namespace {

constexpr const char* app_program = "zorvik-gtk-test-app";

}  // namespace

std::string GtkTestApp::hex(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02x}", c);
  return out;
}

Result<std::unique_ptr<GtkTestApp>> GtkTestApp::start(const DisplaySession& session, GtkTestAppOptions options) {
  std::unique_ptr<GtkTestApp> app(new GtkTestApp());
  std::vector<std::string> args = as_user_args(options.user);
  DisplaySession::Env env = options.user ? ZV_TRY(session.child_env_for(*options.user)) : session.child_env();
  // Quiet and quick: no theme engines or input methods from the host.
  env["GTK_THEME"] = "Adwaita";
  env["GTK_IM_MODULE"] = "gtk-im-context-simple";
  env["NO_AT_BRIDGE"] = std::nullopt;
  args.insert(args.end(),
              {test_tool_path(app_program).string(), "--title1", options.title1, "--title2", options.title2});
  app->process_ = std::make_unique<BackgroundProcess>(
      BackgroundProcess::Options{.args = args, .env = env, .out = {}, .err = app->dir_ / "app.err", .pipes = true});
  app->reader_ = std::thread([a = app.get()] { a->read_lines(); });
  const bool ready = app->wait_records([](const std::vector<Json>& r) {
    for (const Json& line : r)
      if (line.contains("ready")) return true;
    return false;
  });
  if (!ready) return fail(Error("the GTK test app did not start").caused_by(read_all(app->dir_ / "app.err")));
  return app;
}

GtkTestApp::~GtkTestApp() {
  if (process_) {
    process_->close_stdin();  // the application quits at the end of its input
    if (!process_->wait_exit(std::chrono::seconds(5))) process_->signal(SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
}

void GtkTestApp::read_lines() {
  testing::read_lines(process_->stdout_fd(), [&](std::vector<std::string> lines) {
    std::lock_guard lock(mu_);
    for (const std::string& text : lines) {
      Json line = Json::parse(text, nullptr, false);
      if (line.contains("reply") || line.contains("error"))
        replies_.push_back(std::move(line));
      else
        records_.push_back(std::move(line));
    }
    changed_.notify_all();
  });
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

Status GtkTestApp::send(const std::string& line) {
  return write_line(process_->stdin_fd(), line, "the GTK test app");
}

Result<Json> GtkTestApp::reply(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return ended_ || !replies_.empty(); }))
    return fail("the GTK test app did not answer in time");
  if (replies_.empty())
    return fail(Error("the GTK test app ended before it answered").caused_by(read_all(dir_ / "app.err")));
  Json line = std::move(replies_.front());
  replies_.pop_front();
  if (line.contains("error")) return fail(fmt::format("the GTK test app refused \"{}\"", line["error"].dump()));
  return line;
}

Result<Json> GtkTestApp::command(const std::string& line, std::chrono::milliseconds limit) {
  std::lock_guard one_at_a_time(command_mu_);
  ZV_TRY(send(line));
  return reply(limit);
}

std::vector<Json> GtkTestApp::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool GtkTestApp::wait_records(const std::function<bool(const std::vector<Json>&)>& done,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return ended_ || done(records_); }) && done(records_);
}

}  // namespace zorvik::testing
