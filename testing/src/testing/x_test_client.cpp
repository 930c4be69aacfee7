#include "testing/x_test_client.hpp"

#include "testing/line_child.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorvik::testing {

namespace {

constexpr const char* client_program = "zorvik-x-client";

Status as_status(Result<std::string> reply, const std::string& expected) {
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->starts_with(expected)) return fail(fmt::format("the X test client answered \"{}\"", *reply));
  return {};
}

}  // namespace

std::string XTestClient::escape(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c <= 0x20 || c == '%' || c == '=' || c == 0x7f)
      out += fmt::format("%{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

Result<std::unique_ptr<XTestClient>> XTestClient::start(const DisplaySession& session,
                                                        const std::optional<std::string>& user) {
  std::unique_ptr<XTestClient> client(new XTestClient());
  std::vector<std::string> args = as_user_args(user);
  const DisplaySession::Env env = user ? ZV_TRY(session.child_env_for(*user)) : session.child_env();
  args.push_back(test_tool_path(client_program).string());
  client->process_ = std::make_unique<BackgroundProcess>(BackgroundProcess::Options{
      .args = args, .env = env, .out = {}, .err = client->dir_ / "client.err", .pipes = true});
  client->reader_ = std::thread([c = client.get()] { c->read_lines(); });
  std::unique_lock lock(client->mu_);
  const bool ready = client->changed_.wait_for(lock, std::chrono::seconds(20),
                                               [&] { return client->ended_ || !client->replies_.empty(); });
  if (!ready || client->replies_.empty() || client->replies_.front() != "ready") {
    lock.unlock();
    return fail(Error("the X test client did not start").caused_by(read_all(client->dir_ / "client.err")));
  }
  client->replies_.pop_front();
  return client;
}

XTestClient::~XTestClient() {
  if (process_) {
    process_->close_stdin();  // the client ends at the end of its input
    if (!process_->wait_exit(std::chrono::seconds(5))) process_->signal(SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
}

void XTestClient::read_lines() {
  testing::read_lines(process_->stdout_fd(), [&](std::vector<std::string> lines) {
    std::lock_guard lock(mu_);
    for (std::string& line : lines) {
      if (line.starts_with("event "))
        events_.push_back(std::move(line));
      else
        replies_.push_back(std::move(line));
    }
    changed_.notify_all();
  });
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

Result<std::string> XTestClient::request(const std::string& line, std::chrono::milliseconds limit) {
  std::lock_guard one_at_a_time(request_mu_);
  ZV_TRY(write_line(process_->stdin_fd(), line, "the X test client"));
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [&] { return ended_ || !replies_.empty(); }))
    return fail(fmt::format("the X test client did not answer \"{}\" in time", line));
  if (replies_.empty())
    return fail(Error(fmt::format("the X test client ended before it answered \"{}\"", line))
                    .caused_by(read_all(dir_ / "client.err")));
  std::string reply = std::move(replies_.front());
  replies_.pop_front();
  if (reply.starts_with("error ")) return fail(fmt::format("the X test client refused \"{}\": {}", line, reply));
  return reply;
}

Result<unsigned long> XTestClient::map(const XTestWindow& w) {
  std::string line = fmt::format("map x={} y={} w={} h={}", w.x, w.y, w.width, w.height);
  if (w.colours.size() == 4)
    line +=
        fmt::format(" pattern=quadrants colours={},{},{},{}", w.colours[0], w.colours[1], w.colours[2], w.colours[3]);
  else if (!w.colours.empty())
    line += " colour=" + w.colours.front();
  if (w.title) line += " title=" + escape(*w.title);
  if (w.wm_name) line += " wm_name=" + escape(*w.wm_name);
  if (w.own_pid) line += " pid=self";
  if (w.pid) line += fmt::format(" pid={}", *w.pid);
  if (w.override_redirect) line += " override=1";
  if (w.type) line += " type=" + escape(*w.type);
  if (w.wm_class) line += " class=" + escape(*w.wm_class);
  const std::string reply = ZV_TRY(request(line));
  if (!reply.starts_with("mapped ")) return fail(fmt::format("the X test client answered \"{}\"", reply));
  return std::stoul(reply.substr(7));
}

Status XTestClient::unmap(unsigned long window) {
  return as_status(request(fmt::format("unmap id={}", window)), "unmapped ");
}
Status XTestClient::remap(unsigned long window) {
  return as_status(request(fmt::format("remap id={}", window)), "mapped ");
}
Status XTestClient::iconify(unsigned long window) {
  return as_status(request(fmt::format("iconify id={}", window)), "iconified ");
}
Status XTestClient::raise(unsigned long window) {
  return as_status(request(fmt::format("raise id={}", window)), "raised ");
}
Status XTestClient::move(unsigned long window, int x, int y) {
  return as_status(request(fmt::format("move id={} x={} y={}", window, x, y)), "moved ");
}
Status XTestClient::destroy(unsigned long window) {
  return as_status(request(fmt::format("destroy id={}", window)), "destroyed ");
}
Status XTestClient::fill(unsigned long window, const std::vector<std::string>& colours) {
  std::string line = fmt::format("fill id={}", window);
  if (colours.size() == 4)
    line += fmt::format(" pattern=quadrants colours={},{},{},{}", colours[0], colours[1], colours[2], colours[3]);
  else
    line += " pattern=solid colour=" + colours.at(0);
  return as_status(request(line), "filled ");
}
Status XTestClient::warp(int x, int y) {
  return as_status(request(fmt::format("warp x={} y={}", x, y)), "warped");
}

Status XTestClient::focus(unsigned long window) {
  return as_status(request(fmt::format("focus id={}", window)), "focused ");
}

std::vector<std::string> XTestClient::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool XTestClient::wait_event(const std::string& prefix, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& e : events_)
      if (e.starts_with(prefix)) return true;
    return ended_;
  }) && std::ranges::any_of(events_, [&](const std::string& e) { return e.starts_with(prefix); });
}

bool XTestClient::wait_events(const std::function<bool(const std::vector<std::string>&)>& done,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return ended_ || done(events_); }) && done(events_);
}

}  // namespace zorvik::testing
