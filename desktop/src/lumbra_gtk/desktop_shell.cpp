// The product's shell: GTK 3 with a WebKitGTK view in the window "main" and
// the tray item served on the session bus. Every GTK and WebKit call runs on
// the thread that runs the loop; the calls that are safe from any thread
// post their work to it.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/fs.hpp"
#include "lumbra_app/shell.hpp"
#include "lumbra_gtk/page.hpp"
#include "lumbra_gtk/tray.hpp"

namespace zorvik::desktop {

namespace {

// Where the window buttons sit, from the window's top left corner.
constexpr int kButtonsLeft = 20;
constexpr int kButtonsTop = 26;
// The strip at the top of the page that drags the window.
constexpr int kTitlebarHeight = 52;

constexpr const char* kMessageHandler = "lumbra";

// Runs `fn` on the loop's thread, later.
void post(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the shell is made of before any widget exists: the window's
// definition, the page's files and its policy.
struct ShellContext {
  WindowSpec window;
  PageAssets assets;
  std::string policy;
  std::string test_script;  // test builds: a script the page runs once loaded
};

Result<ShellContext> build_context(const WindowSpec& window) {
  ShellContext c;
  c.window = window;
  c.assets = builtin_page();
  c.policy = std::string(kContentSecurityPolicy);
  if (!c.assets.contains("/index.html")) return std::unexpected(Error("the page has no index.html"));
#ifdef ZORVIK_LUMBRA_TEST_HOOKS
  if (const auto path = env_nonempty("ZORVIK_LUMBRA_TEST_PAGE_SCRIPT")) {
    auto script = read_file(*path);
    if (!script) return std::unexpected(std::move(script).error().context("read the test page script"));
    c.test_script = std::move(*script);
  }
#endif
  return c;
}

// The context is built on a thread of its own with an 8 MiB stack, which
// the caller waits for.
Result<ShellContext> build_context_on_large_stack(const WindowSpec& window) {
  struct Job {
    const WindowSpec* window;
    std::optional<Result<ShellContext>> result;
  } job{&window, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(Error("the shell's context: no thread attributes"));
  const int sized = pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  pthread_t thread;
  const int created = sized != 0 ? sized
                                 : pthread_create(
                                       &thread, &attr,
                                       [](void* data) -> void* {
                                         auto* j = static_cast<Job*>(data);
                                         try {
                                           j->result = build_context(*j->window);
                                         } catch (const std::exception& e) {
                                           j->result = std::unexpected(Error(e.what()));
                                         }
                                         return nullptr;
                                       },
                                       &job);
  pthread_attr_destroy(&attr);
  if (created != 0) return std::unexpected(Error::from_errno("start the thread that builds the shell's context", created));
  pthread_join(thread, nullptr);
  if (!job.result) return std::unexpected(Error("the shell's context was not built"));
  if (!*job.result) return std::unexpected(std::move(*job.result).error().context("build the shell's context"));
  return std::move(**job.result);
}

class DesktopShell final : public Shell {
 public:
  DesktopShell(ShellConfig config, ShellContext context)
      : config_(std::move(config)),
        context_(std::move(context)) {}

  ~DesktopShell() override {
    tray_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  void build() {
    install_style();
    WebKitWebContext* web = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        web, std::string(kPageScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<DesktopShell*>(data)->serve(request); }, this,
        nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                          std::string(kPageScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
    g_signal_connect(content, "script-message-with-reply-received",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       static_cast<DesktopShell*>(data)->command(value, reply);
                       return TRUE;
                     }),
                     this);
    if (!context_.test_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(context_.test_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }

    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                    "default-content-security-policy", context_.policy.c_str(), nullptr));
    g_object_unref(web);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean { return keep_to_own_origin(decision, type); }),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* self = static_cast<DesktopShell*>(data);
                       if (event == WEBKIT_LOAD_STARTED) self->page_ready_ = false;
                       if (event == WEBKIT_LOAD_FINISHED) self->page_ready_ = true;
                     }),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, context_.window.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), context_.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), context_.window.width, context_.window.height);
    gtk_widget_set_size_request(view_, context_.window.width, context_.window.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
    // The page fills the window; an empty title bar keeps the decorations
    // the app's own, and the transparent header bar lies over the page.
    GtkWidget* no_titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(no_titlebar, TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(window_), no_titlebar);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view_);
    gtk_overlay_add_overlay(overlay_cast(overlay), titlebar());
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show_all(overlay);

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                       // Closing hides: the window, its view and the page's state live on.
                       gtk_widget_hide(w);
                       auto* self = static_cast<DesktopShell*>(data);
                       if (self->config_.on_window_closed) self->config_.on_window_closed();
                       return TRUE;
                     }),
                     this);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), std::string(kPageUrl).c_str());
  }

  Result<int> run(const std::function<zorvik::Status()>& setup) override {
    std::optional<Error> failed;
    post([&] {
      if (auto s = setup(); !s) {
        failed = std::move(s).error().context("set-up failed");
        gtk_main_quit();
      }
    });
    gtk_main();
    {
      std::lock_guard lock(chooser_mutex_);
      loop_ended_ = true;
      chooser_cv_.notify_all();
    }
    if (failed) return std::unexpected(std::move(*failed));
    return status_;
  }

  void quit(int status) override {
    post([this, status] {
      status_ = status;
      gtk_main_quit();
    });
  }

  void show_window() override {
    post([this] {
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
      gtk_widget_grab_focus(view_);
    });
  }

  void hide_window() override {
    post([this] { gtk_widget_hide(window_); });
  }

  zorvik::Status create_tray(const TrayItem& item) override {
    auto tray = StatusNotifierTray::create(item, config_.on_menu);
    if (!tray) return std::unexpected(std::move(tray).error());
    tray_ = std::move(*tray);
    return {};
  }

  void update_tray(const TrayItem& item, bool menu_rebuilt) override {
    on_loop([this, item, menu_rebuilt] {
      if (tray_) tray_->update(item, menu_rebuilt);
    });
  }

  std::optional<bool> tray_checked(const std::string& id) override {
    std::optional<bool> checked;
    on_loop([&] {
      if (tray_) checked = tray_->checked(id);
    });
    return checked;
  }

  bool window_visible() override {
    bool visible = false;
    on_loop([&] {
      GdkWindow* w = gtk_widget_get_window(window_);
      visible = gtk_widget_get_visible(window_) && w != nullptr &&
                (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) == 0;
    });
    return visible;
  }

  void emit_view(const View& view) override {
    std::string script = "window.__lumbraEvent && window.__lumbraEvent(\"lumbra://view\", " + view.json() + ");";
    post([this, script = std::move(script)] {
      // A page still loading asks for the view itself once it runs.
      if (!page_ready_) return;
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  std::optional<std::vector<std::string>> choose_folders() override {
    if (g_main_context_is_owner(g_main_context_default())) return run_chooser();
    // Shared with the loop's job: a loop that has ended runs it no more, and
    // the wait gives up then instead of waiting for ever.
    struct Job {
      bool done = false;
      std::optional<std::vector<std::string>> chosen;
    };
    auto job = std::make_shared<Job>();
    {
      std::lock_guard lock(chooser_mutex_);
      if (loop_ended_) return std::nullopt;
    }
    post([this, job] {
      auto chosen = run_chooser();
      std::lock_guard lock(chooser_mutex_);
      job->chosen = std::move(chosen);
      job->done = true;
      chooser_cv_.notify_all();
    });
    std::unique_lock lock(chooser_mutex_);
    chooser_cv_.wait(lock, [&] { return job->done || loop_ended_; });
    return std::move(job->chosen);
  }

 private:
  static GtkOverlay* overlay_cast(GtkWidget* w) { return GTK_OVERLAY(w); }

  static void install_style() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "#lumbra-titlebar, #lumbra-titlebar headerbar { background: none; border: none;"
                                    " box-shadow: none; padding: 0; margin: 0; min-height: 0; }"
                                    "#lumbra-titlebar headerbar button { margin: 0 4px 0 0; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  // The strip over the top of the page: it drags the window, and its header
  // bar holds the close and minimise buttons at their offsets, no title.
  GtkWidget* titlebar() {
    GtkWidget* strip = gtk_event_box_new();
    gtk_widget_set_name(strip, "lumbra-titlebar");
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
    gtk_widget_set_valign(strip, GTK_ALIGN_START);
    gtk_widget_set_halign(strip, GTK_ALIGN_FILL);
    gtk_widget_set_size_request(strip, -1, kTitlebarHeight);
    g_signal_connect(strip, "button-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer) -> gboolean {
                       if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
                       gtk_window_begin_move_drag(GTK_WINDOW(gtk_widget_get_toplevel(w)), static_cast<gint>(e->button),
                                                  static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
                       return TRUE;
                     }),
                     nullptr);
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header), "close,minimize:");
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_label_new(nullptr));
    gtk_widget_set_halign(header, GTK_ALIGN_START);
    gtk_widget_set_valign(header, GTK_ALIGN_START);
    gtk_widget_set_margin_start(header, kButtonsLeft);
    gtk_widget_set_margin_top(header, kButtonsTop);
    gtk_container_add(GTK_CONTAINER(strip), header);
    return strip;
  }

  // The page stays on the app's own origin: any other address, in the
  // window or a new one, is refused.
  static gboolean keep_to_own_origin(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string own = std::string(kPageOrigin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && std::string_view(uri).starts_with(own))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // One file of the page, with the policy on its response.
  void serve(WebKitURISchemeRequest* request) {
    const PageFile* file = find_page_file(context_.assets, webkit_uri_scheme_request_get_uri(request));
    if (file == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the page");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new_static(file->body.data(), file->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", context_.policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // A command of the page, {name, args}: routed here, on the loop's thread;
  // the router answers at once or later.
  void command(JSCValue* value, WebKitScriptMessageReply* reply) {
    gchar* json = jsc_value_to_json(value, 0);
    auto node = parse_json_node(json != nullptr ? json : "");
#ifdef ZORVIK_LUMBRA_TEST_HOOKS
    // Test builds: a test's page script reports through the commands.
    if (!context_.test_script.empty()) std::fprintf(stderr, "page command %s\n", json != nullptr ? json : "");
#endif
    g_free(json);
    const JsonNode* name = node ? json_member(*node, "name") : nullptr;
    if (!node || node->kind != JsonNode::Kind::Object || name == nullptr || name->kind != JsonNode::Kind::String) {
      webkit_script_message_reply_return_error_message(reply, "BAD_COMMAND");
      return;
    }
    JsonNode args;
    args.kind = JsonNode::Kind::Object;
    if (const JsonNode* a = json_member(*node, "args"); a != nullptr && a->kind != JsonNode::Kind::Null) args = *a;
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // The answer may come from any thread, later: it goes back from the loop.
    const CommandReply answer([reply, js](CommandAnswer a) {
      post([a = std::move(a), reply, js] {
        if (a) {
          // The answer's JSON text, which the page parses: the reply's own
          // conversion of objects would not keep the members' order.
          JSCValue* result = jsc_value_new_string(js, a->c_str());
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
        } else {
          webkit_script_message_reply_return_error_message(reply, a.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    if (!config_.router || !config_.router(name->text, args, answer)) answer(std::unexpected(unknown_command(name->text)));
  }

  // Runs `fn` on the loop's thread and waits for it, at most a bounded
  // time: a loop that has ended runs nothing more. `fn` must not outlive a
  // wait that gave up, so what it touches is shared.
  void on_loop(std::function<void()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
      fn();
      return;
    }
    struct Job {
      std::function<void()> fn;
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      bool abandoned = false;
    };
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    post([job] {
      std::lock_guard lock(job->mutex);
      if (!job->abandoned) job->fn();
      job->done = true;
      job->cv.notify_all();
    });
    std::unique_lock lock(job->mutex);
    if (!job->cv.wait_for(lock, std::chrono::seconds(2), [&] { return job->done; })) job->abandoned = true;
  }

  std::optional<std::vector<std::string>> run_chooser() {
    // The chooser's defaults: no title, no start folder, no filters.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        nullptr, gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Choose", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    std::optional<std::vector<std::string>> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      chosen.emplace();
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* f = files; f != nullptr; f = f->next) {
        chosen->emplace_back(static_cast<const char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  ShellConfig config_;
  ShellContext context_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::unique_ptr<StatusNotifierTray> tray_;
  bool page_ready_ = false;
  int status_ = 0;
  std::mutex chooser_mutex_;
  std::condition_variable chooser_cv_;
  bool loop_ended_ = false;
};

}  // namespace

Result<std::unique_ptr<Shell>> make_desktop_shell(ShellConfig config) {
  const auto display = env_nonempty("DISPLAY");
  const auto wayland = env_nonempty("WAYLAND_DISPLAY");
  if (!display && !wayland) return std::unexpected(Error("cannot open display: no DISPLAY or WAYLAND_DISPLAY"));
  auto context = build_context_on_large_stack(config.window);
  if (!context) return std::unexpected(std::move(context).error());
  // The name panels and the window's class show, and WebKit's data folder.
  g_set_prgname("ZorvikLumbraApp");
  g_set_application_name(config.window.title.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(Error("cannot open display: " + display.value_or(wayland.value_or(""))));
  auto shell = std::make_unique<DesktopShell>(std::move(config), std::move(*context));
  shell->build();
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace zorvik::desktop
