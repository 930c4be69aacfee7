#include "lumbra_test_shell/headless_shell.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
    send_tray(item, "tray", false);
    return {};
  }

  void update_tray(const TrayItem& item, bool menu_rebuilt) override { send_tray(item, "tray_update", menu_rebuilt); }

  std::optional<bool> tray_checked(const std::string& id) override {
    std::lock_guard lock(menu_mutex_);
    for (const auto& e : menu_)
      if (e.id == id) return e.checked;
    return std::nullopt;
  }

  bool window_visible() override { return visible_.load(); }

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

  // Posted behind every message sent so far, so it finds them queued.
  void flush() override {
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    boost::asio::post(io_, [this, drained] {
      drain_waiters_.push_back(drained);
      note_drained();
    });
    done.wait_for(std::chrono::seconds(5));
  }

 private:
  // The item, its icon summed up (size, opaque pixels, a digest of its
  // bytes) and its menu.
  void send_tray(const TrayItem& item, const char* kind, bool rebuilt) {
    {
      std::lock_guard lock(menu_mutex_);
      menu_ = item.menu;
    }
    JsonWriter w;
    w.begin_object().member("kind", kind).member("id", item.id).member("tooltip", item.tooltip);
    if (std::string_view(kind) != "tray") w.member("rebuilt", rebuilt);
    std::int64_t opaque = 0;
    for (std::size_t i = 3; i < item.icon.rgba.size(); i += 4) opaque += item.icon.rgba[i] != 0;
    std::uint64_t digest = 1469598103934665603ULL;  // FNV-1a over the pixels
    for (const std::uint8_t b : item.icon.rgba) digest = (digest ^ b) * 1099511628211ULL;
    w.key("icon").begin_object().member("width", std::int64_t{item.icon.width});
    w.member("height", std::int64_t{item.icon.height}).member("opaque", opaque);
    w.member("digest", fmt_hex(digest)).end_object();
    w.key("menu");
    w.begin_array();
    for (const auto& e : item.menu) {
      w.begin_object().member("id", e.id).member("text", e.text).member("check", e.check);
      w.member("enabled", e.enabled);
      if (e.check) w.member("checked", e.checked);
      w.end_object();
    }
    w.end_array().end_object();
    send(w.take());
  }

  static std::string fmt_hex(std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xf];
    return out;
  }

  void send(std::string message) {
    boost::asio::post(io_, [this, m = std::move(message)]() mutable {
      queue_.push_back(std::move(m));
      write_next();
    });
  }

  void note_drained() {
    if (writing_ || !queue_.empty()) return;
    for (const auto& w : drain_waiters_) w->set_value();
    drain_waiters_.clear();
  }

  void write_next() {
    if (writing_) return;
    if (queue_.empty()) {
      note_drained();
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
        note_drained();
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
    w.begin_object().member("kind", "window").member("label", config_.window.label).member("visible", visible_.load());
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
      if (config_.on_window_closed) config_.on_window_closed();
    } else if (kind == "menu") {
      // A click on an entry: a check entry's mark flips first, as a native
      // menu's does.
      const std::string id = text_of(json_member(*node, "id"));
      bool known = false;
      {
        std::lock_guard lock(menu_mutex_);
        for (auto& e : menu_) {
          if (e.id != id || id.empty()) continue;
          known = true;
          if (e.check) e.checked = !e.checked;
        }
      }
      if (known && config_.on_menu) config_.on_menu(id);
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
      const std::int64_t n = id ? id->int_value : std::int64_t{0};
      const std::string name = text_of(json_member(*node, "name"));
      // The answer may come from any thread, later: it is queued on the loop.
      const CommandReply reply([this, n](CommandAnswer answer) {
        JsonWriter w;
        w.begin_object().member("kind", "answer").member("id", n);
        if (answer) {
          w.key("value").raw(*answer);
        } else {
          w.member("error", answer.error());
        }
        w.end_object();
        send(w.take());
      });
      if (!config_.router || !config_.router(name, args ? *args : kNoArgs, reply)) reply(std::unexpected(unknown_command(name)));
    }
  }

  ShellConfig config_;
  boost::asio::io_context io_;
  std::unique_ptr<WebSocketClient> ws_;
  std::deque<std::string> queue_;
  std::string current_;
  bool writing_ = false;
  bool closing_ = false;
  std::atomic<bool> visible_{false};
  std::mutex menu_mutex_;
  std::vector<MenuEntry> menu_;
  int status_ = 0;
  std::mutex chooser_mutex_;
  std::optional<std::vector<std::string>> chooser_;
  // Flushes waiting for the queue to empty; on the loop's thread only.
  std::vector<std::shared_ptr<std::promise<void>>> drain_waiters_;
};

}  // namespace

Result<std::unique_ptr<Shell>> make_headless_shell(ShellConfig config, std::uint16_t port) {
  return std::unique_ptr<Shell>(std::make_unique<HeadlessShell>(std::move(config), port));
}

}  // namespace zorvik::desktop
