#include "lumbra_test_shell/headless_shell.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "transport/websocket_client.hpp"

namespace zorvik::desktop {

namespace {

using zorvik_core::transport::MessageKind;
using zorvik_core::transport::WebSocketClient;
using zorvik_core::transport::WebSocketOptions;

std::string text_of(const JsonNode* n) {
  return n && n->kind == JsonNode::Kind::String ? n->text : std::string();
}

class HeadlessShell final : public Shell {
 public:
  HeadlessShell(ShellConfig config, std::uint16_t port) : config_(std::move(config)) {
    WebSocketOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    ws_ = std::make_unique<WebSocketClient>(io_, std::move(o));
  }

  Result<int> run(const std::function<zorvik::Status()>& setup) override {
    std::optional<zorvik::Status> opened;
    ws_->async_open([&](zorvik::Status s) { opened = std::move(s); });
    while (!opened && io_.run_one() > 0) {
    }
    if (!opened || !*opened) return std::unexpected(opened ? opened->error() : Error("the test shell did not open"));
    io_.restart();
    send_window();
    if (auto s = setup(); !s) {
      ws_->close();
      return std::unexpected(std::move(s).error().context("set-up failed"));
    }
    read_next();
    io_.run();
    return status_;
  }

  void quit(int status) override {
    boost::asio::post(io_, [this, status] {
      status_ = status;
      JsonWriter w;
      w.begin_object().member("kind", "quit").member("status", std::int64_t{status}).end_object();
      queue_.push_back(w.take());
      closing_ = true;
      write_next();
    });
  }

  void show_window() override {
    boost::asio::post(io_, [this] { set_visible(true); });
  }
  void hide_window() override {
    boost::asio::post(io_, [this] { set_visible(false); });
  }

  zorvik::Status create_tray(const TrayItem& item) override {
    JsonWriter w;
    w.begin_object().member("kind", "tray").member("id", item.id).member("tooltip", item.tooltip);
    std::int64_t opaque = 0;
    for (std::size_t i = 3; i < item.icon.rgba.size(); i += 4) opaque += item.icon.rgba[i] != 0;
    w.key("icon").begin_object().member("width", std::int64_t{item.icon.width});
    w.member("height", std::int64_t{item.icon.height}).member("opaque", opaque).end_object();
    w.key("menu");
    w.begin_array();
    for (const auto& e : item.menu) {
      w.begin_object().member("id", e.id).member("text", e.text).member("check", e.check);
      w.member("enabled", e.enabled).end_object();
    }
    w.end_array().end_object();
    send(w.take());
    return {};
  }

  void emit_view(const View& view) override {
    JsonWriter w;
    w.begin_object().member("kind", "event").member("name", "lumbra://view").key("payload");
    view.write(w);
    w.end_object();
    send(w.take());
  }

  std::optional<std::vector<std::string>> choose_folders() override {
    std::lock_guard lock(chooser_mutex_);
    return std::exchange(chooser_, std::nullopt);
  }

 private:
  void send(std::string message) {
    boost::asio::post(io_, [this, m = std::move(message)]() mutable {
      queue_.push_back(std::move(m));
      write_next();
    });
  }

  void write_next() {
    if (writing_) return;
    if (queue_.empty()) {
      if (closing_) ws_->async_close([](std::error_code) {});
      return;
    }
    writing_ = true;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    ws_->async_write(current_, MessageKind::text, [this](std::error_code ec, std::size_t) {
      writing_ = false;
      if (ec) {
        queue_.clear();
        return;
      }
      write_next();
    });
  }

  void set_visible(bool visible) {
    if (visible_ == visible) return;
    visible_ = visible;
    send_window();
  }

  void send_window() {
    JsonWriter w;
    w.begin_object().member("kind", "window").member("label", config_.window.label).member("visible", visible_);
    w.member("width", std::int64_t{config_.window.width}).member("height", std::int64_t{config_.window.height});
    w.end_object();
    send(w.take());
  }

  void read_next() {
    ws_->async_read([this](std::error_code ec, std::string message) {
      if (ec) {
        ws_->close();
        return;
      }
      handle(message);
      read_next();
    });
  }

  void handle(const std::string& message) {
    auto node = parse_json_node(message);
    if (!node || node->kind != JsonNode::Kind::Object) return;
    const std::string kind = text_of(json_member(*node, "kind"));
    if (kind == "close_window") {
      set_visible(false);
    } else if (kind == "show_window") {
      set_visible(true);
    } else if (kind == "chooser") {
      const JsonNode* folders = json_member(*node, "folders");
      std::optional<std::vector<std::string>> answer;
      if (folders && folders->kind == JsonNode::Kind::Array) {
        answer.emplace();
        for (const auto& f : folders->items) answer->push_back(f.text);
      }
      std::lock_guard lock(chooser_mutex_);
      chooser_ = std::move(answer);
    } else if (kind == "command") {
      const JsonNode* id = json_member(*node, "id");
      const JsonNode* args = json_member(*node, "args");
      static const JsonNode kNoArgs = [] {
        JsonNode n;
        n.kind = JsonNode::Kind::Object;
        return n;
      }();
      auto answer = config_.router ? config_.router(text_of(json_member(*node, "name")), args ? *args : kNoArgs)
                                   : std::expected<std::string, std::string>(std::unexpected("UNSUPPORTED"));
      JsonWriter w;
      w.begin_object().member("kind", "answer").member("id", id ? id->int_value : std::int64_t{0});
      if (answer) {
        w.key("value").raw(*answer);
      } else {
        w.member("error", answer.error());
      }
      w.end_object();
      send(w.take());
    }
  }

  ShellConfig config_;
  boost::asio::io_context io_;
  std::unique_ptr<WebSocketClient> ws_;
  std::deque<std::string> queue_;
  std::string current_;
  bool writing_ = false;
  bool closing_ = false;
  bool visible_ = false;
  int status_ = 0;
  std::mutex chooser_mutex_;
  std::optional<std::vector<std::string>> chooser_;
};

}  // namespace

Result<std::unique_ptr<Shell>> make_headless_shell(ShellConfig config, std::uint16_t port) {
  return std::unique_ptr<Shell>(std::make_unique<HeadlessShell>(std::move(config), port));
}

}  // namespace zorvik::desktop
