#include "testing/shell_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zorvik::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> queue;
  bool writing = false;
  bool open = false;
};

}  // namespace

struct ShellServer::State {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<zorvik::Json> messages;
  std::shared_ptr<Connection> current;  // io thread only
  bool connected = false;

  void set_connected(bool on) {
    std::lock_guard lock(mutex);
    connected = on;
    changed.notify_all();
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto c = std::make_shared<Connection>(std::move(socket));
      c->ws.async_accept([this, c](beast::error_code aec) {
        if (aec) return;
        if (current) current->ws.next_layer().close();
        current = c;
        c->open = true;
        set_connected(true);
        read(c);
      });
      accept();
    });
  }

  void read(const std::shared_ptr<Connection>& c) {
    c->ws.async_read(c->buffer, [this, c](beast::error_code ec, std::size_t) {
      if (ec) {
        c->open = false;
        if (current == c) {
          current.reset();
          set_connected(false);
        }
        return;
      }
      const std::string text = beast::buffers_to_string(c->buffer.data());
      c->buffer.consume(c->buffer.size());
      {
        std::lock_guard lock(mutex);
        messages.push_back(zorvik::Json::parse(text, nullptr, false));
        changed.notify_all();
      }
      read(c);
    });
  }

  void write(const std::shared_ptr<Connection>& c) {
    if (c->writing || c->queue.empty() || !c->open) return;
    c->writing = true;
    c->ws.text(true);
    c->ws.async_write(net::buffer(c->queue.front()), [this, c](beast::error_code ec, std::size_t) {
      c->writing = false;
      c->queue.pop_front();
      if (!ec) write(c);
    });
  }
};

Result<std::unique_ptr<ShellServer>> ShellServer::start() {
  auto state = std::make_shared<State>();
  beast::error_code ec;
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  state->acceptor.open(at.protocol(), ec);
  if (!ec) state->acceptor.bind(at, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error("shell server: listen: " + ec.message()));
  state->accept();
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  return std::unique_ptr<ShellServer>(new ShellServer(std::move(state)));
}

ShellServer::~ShellServer() {
  net::post(state_->io, [s = state_.get()] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    if (s->current) s->current->ws.next_layer().close();
    s->current.reset();
  });
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t ShellServer::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::vector<zorvik::Json> ShellServer::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::optional<zorvik::Json> ShellServer::wait_for(const std::function<bool(const zorvik::Json&)>& match,
                                                  std::size_t from, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  std::optional<zorvik::Json> found;
  state_->changed.wait_for(lock, limit, [&] {
    for (std::size_t i = from; i < state_->messages.size(); ++i) {
      if (match(state_->messages[i])) {
        found = state_->messages[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool ShellServer::wait_connected(bool open, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->connected == open; });
}

void ShellServer::send(const zorvik::Json& message) {
  net::post(state_->io, [s = state_.get(), text = message.dump()] {
    if (!s->current) return;
    s->current->queue.push_back(text);
    s->write(s->current);
  });
}

void ShellServer::disconnect() {
  net::post(state_->io, [s = state_.get()] {
    if (!s->current) return;
    s->current->ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
  });
}

}  // namespace zorvik::testing
