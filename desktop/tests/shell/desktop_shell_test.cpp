// The product's shell of the built ZorvikLumbraApp on a real X display and
// session bus, the app running as the unprivileged test user. The tray is
// read through its own protocol: the test serves the StatusNotifierWatcher
// that a panel would, reads the item's properties and its dbusmenu, and
// clicks entries with Event. The window is read through X11; the page runs a
// script of the test that uses the command channel and tries to reach a
// loopback server of the test. The built helper serves the app's status
// turns; a copy of the bundle shows the restart into a build renamed over
// the running one. Screenshots of the window and of the marks' pixmaps go
// to the build folder's screenshots/.
#include <gio/gio.h>
#include <zlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "lumbra_app/mark.hpp"
#include "testing/background_process.hpp"
#include "testing/display_session.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/https_server.hpp"
#include "testing/results.hpp"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool

namespace zorvik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::BackgroundProcess;
using zorvik::testing::DisplaySession;
using zorvik::testing::eventually;
using zorvik::Json;

constexpr const char* kUser = "zorvik-test";

fs::path bundle_app() {
  return zorvik::testing::bin_path("ZorvikLumbraApp").parent_path().parent_path() / "Zorvik Lumbra.app" / "Contents" /
         "MacOS" / "ZorvikLumbraApp";
}

fs::path screenshots() {
  const fs::path dir =
      zorvik::testing::bin_path("ZorvikLumbraApp").parent_path().parent_path() / "screenshots";
  fs::create_directories(dir);
  return dir;
}

// A PNG of RGBA pixels (8 bits, no filter), for a person to look at.
bool write_png(const fs::path& path, const std::vector<std::uint8_t>& rgba, int width, int height) {
  const auto be32 = [](std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgba.data()) + static_cast<std::size_t>(y) * width * 4,
               static_cast<std::size_t>(width) * 4);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return false;
  packed.resize(size);
  std::string header;
  be32(header, static_cast<std::uint32_t>(width));
  be32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return static_cast<bool>(write_file_atomic(path, png, 0644));
}

// The panel's side of the tray protocol on the session's bus: owns
// org.kde.StatusNotifierWatcher while it lives and records every item that
// registers, its own GLib loop on a thread of its own.
class TestWatcher {
 public:
  explicit TestWatcher(GDBusConnection* bus) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(context_);
      static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        </interface></node>)xml";
      node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<TestWatcher*>(data);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              const gchar* service = nullptr;
              g_variant_get(params, "(&s)", &service);
              std::lock_guard lock(self->mutex_);
              self->items_.push_back({service, sender});
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
             gpointer data) -> GVariant* {
            auto* self = static_cast<TestWatcher*>(data);
            if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            std::lock_guard lock(self->mutex_);
            for (const auto& i : self->items_) g_variant_builder_add(&b, "s", i.service.c_str());
            return g_variant_builder_end(&b);
          },
          nullptr,
          {}};
      object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                                  nullptr, nullptr);
      owner_ = g_bus_own_name_on_connection(
          bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer p) { static_cast<std::promise<void>*>(p)->set_value(); },
          nullptr, &ready, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(owner_);
      g_dbus_connection_unregister_object(bus_, object_);
      g_dbus_node_info_unref(node_);
      // The name is released once the loop has sent the request.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
  }

  ~TestWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(bus_);
  }

  struct Item {
    std::string service;
    std::string sender;
  };
  std::vector<Item> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  GDBusConnection* bus_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Item> items_;
};

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// What the page script does: the command channel (an answer and an error),
// then every way a page could reach another origin, then "probe done".
std::string page_script(std::uint16_t port) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  return R"js(
(function () {
  const base = ')js" + base + R"js(';
  const log = (m) => window.lumbra.invoke('probe', { report: m }).catch(() => {});
  const settle = (p) => p.then(() => 'reached', (e) => 'refused');
  window.lumbra.invoke('get_view').then((v) => log('view ' + Object.keys(v).slice(0, 3).join(',') + ' helperFound=' + v.helperFound),
                                         (e) => log('view failed ' + e))
    .then(() => window.lumbra.invoke('no_such_command').then(() => log('unknown answered'), (e) => log('unknown ' + e.message)))
    .then(() => settle(fetch(base + '/fetch')).then((r) => log('fetch ' + r)))
    .then(() => new Promise((done) => {
      const x = new XMLHttpRequest();
      try { x.open('GET', base + '/xhr'); x.onloadend = () => done(); x.send(); } catch (e) { done(); }
    }))
    .then(() => new Promise((done) => {
      const img = new Image(); img.onload = img.onerror = () => done(); img.src = base + '/image';
    }))
    .then(() => {
      const f = document.createElement('iframe'); f.src = base + '/frame'; document.body.appendChild(f);
      try { new WebSocket('ws://127.0.0.1:)js" +
         std::to_string(port) + R"js(/socket'); } catch (e) {}
      const s = document.createElement('script'); s.src = base + '/script'; document.head.appendChild(s);
      try { window.open(base + '/window'); } catch (e) {}
      location.href = base + '/navigation';
      setTimeout(() => log('done ' + location.href), 300);
    });
})();
)js";
}

class DesktopShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = zorvik::testing::must(DisplaySession::start()).release();
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        session_->bus_address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(bus_, nullptr) << (error ? error->message : "");
    x_ = XOpenDisplay(session_->display().c_str());
    ASSERT_NE(x_, nullptr);
    // The app's windows come and go while the test reads them: a window gone
    // between the listing and a read is no error of the test's.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  static void TearDownTestSuite() {
    if (x_ != nullptr) XCloseDisplay(x_);
    if (bus_ != nullptr) g_object_unref(bus_);
    delete session_;
  }

  void SetUp() override {
    if (!zorvik::testing::unprivileged_user()) GTEST_SKIP() << "needs root and the user " << kUser;
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    home_ = scratch_ / "home";
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), uid(), gid()), 0);
  }

  static uid_t uid() { return zorvik::testing::must(user_ids()).first; }
  static gid_t gid() { return zorvik::testing::must(user_ids()).second; }
  static Result<std::pair<uid_t, gid_t>> user_ids() {
    const auto r = zorvik::testing::run_process({.args = {"/usr/bin/id", "-u", kUser}});
    const auto g = zorvik::testing::run_process({.args = {"/usr/bin/id", "-g", kUser}});
    if (r.status != 0 || g.status != 0) return fail("no user " + std::string(kUser));
    return std::pair<uid_t, gid_t>(static_cast<uid_t>(std::stoul(r.out)), static_cast<gid_t>(std::stoul(g.out)));
  }

  // The app's environment: the session's, its own home, the sanitizers'.
  BackgroundProcess::Options app_options(const std::string& name, DisplaySession::Env extra = {}) const {
    auto env = zorvik::testing::must(session_->child_env_for(kUser));
    env["HOME"] = home_.string();
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "ZORVIK_LUMBRA_HELPER",
                          "ZORVIK_LUMBRA_HELPER_MODE", "ZORVIK_LUMBRA_MOCK", "ZORVIK_LUMBRA_MOCK_SCREEN",
                          "ZORVIK_LUMBRA_PERMISSION_PROBE", "ZORVIK_LUMBRA_SELF_CHECK", "ZORVIK_LUMBRA_TEST_SHELL_PORT"})
      env[v] = std::nullopt;
    env["ZORVIK_STANDIN_STATE_DIR"] = (home_ / "standins").string();
    env["ZORVIK_DISK_ACCESS_PROBE"] = (home_ / "no-such-database").string();
    // GTK's documented switch: no accessibility bus to look for on this bus.
    env["NO_AT_BRIDGE"] = "1";
    // JavaScriptCore, built without RTTI, meets the instrumented shared_ptr.
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    env["UBSAN_OPTIONS"] = std::string(ubsan ? ubsan : "print_stacktrace=1:halt_on_error=1") +
                           ":suppressions=" ZORVIK_TEST_SOURCE_DIR "/../../../scripts/ubsan-suppressions.txt";
    for (auto& [k, v] : extra) env[k] = v;
    return {.args = {"/usr/bin/setpriv", "--reuid=" + std::string(kUser), "--regid=" + std::string(kUser),
                     "--clear-groups", bundle_app().string()},
            .env = env,
            .cwd = home_,
            .out = scratch_ / (name + ".out"),
            .err = scratch_ / (name + ".err")};
  }

  // Properties of an item's object.
  Variant get(const std::string& service, const char* path, const char* iface, const char* property) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, service.c_str(), path, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", iface, property), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_NE(r, nullptr) << property << ": " << (error ? error->message : "");
    g_clear_error(&error);
    if (r == nullptr) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    g_variant_unref(r);
    return Variant(inner);
  }

  std::string tooltip(const std::string& item) {
    Variant t = get(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
    if (!t) return "";
    const gchar* title = nullptr;
    g_variant_get_child(t.get(), 2, "&s", &title);
    return title ? title : "";
  }

  Variant call(const std::string& service, const char* path, const char* iface, const char* method, GVariant* args,
               const char* reply_type) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, service.c_str(), path, iface, method, args,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              10000, nullptr, &error);
    EXPECT_NE(r, nullptr) << method << ": " << (error ? error->message : "");
    g_clear_error(&error);
    return Variant(r);
  }

  // The names on the bus that are tray items.
  std::vector<std::string> item_names() {
    Variant names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
                         "(as)");
    std::vector<std::string> out;
    if (!names) return out;
    GVariantIter* it = nullptr;
    const gchar* n = nullptr;
    g_variant_get(names.get(), "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &n)) {
      if (std::string_view(n).starts_with("org.kde.StatusNotifierItem-")) out.emplace_back(n);
    }
    g_variant_iter_free(it);
    return out;
  }

  // The app's top-level X windows named "Zorvik Lumbra", mapped or not: those
  // with a window type, which the toolkit's hidden leader window has not.
  static std::vector<Window> app_windows(pid_t pid) {
    std::vector<Window> out;
    const Atom pid_atom = XInternAtom(x_, "_NET_WM_PID", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                             &data) == Success &&
          data != nullptr) {
        const long owner = count == 1 ? *reinterpret_cast<long*>(data) : -1;
        XFree(data);
        char* name = nullptr;
        if (owner == pid && has_window_type(children[i]) && XFetchName(x_, children[i], &name) && name != nullptr) {
          if (std::string(name) == "Zorvik Lumbra") out.push_back(children[i]);
          XFree(name);
        }
      }
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  static bool has_window_type(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(x_, w, XInternAtom(x_, "_NET_WM_WINDOW_TYPE", False), 0, 1, False, XA_ATOM,
                                          &type, &format, &count, &after, &data) == Success &&
                       count == 1;
    if (data != nullptr) XFree(data);
    return found;
  }

  static bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(x_, w, &a) && a.map_state == IsViewable;
  }

  // What the page script reported, in order, from the "probe" commands it
  // sent, as the app's test hooks wrote them to `err`.
  static std::vector<std::string> page_reports(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      constexpr std::string_view kPrefix = "page command ";
      if (!line.starts_with(kPrefix)) continue;
      const auto m = Json::parse(line.substr(kPrefix.size()), nullptr, false);
      if (m.is_object() && m.value("name", "") == "probe") out.push_back(m["args"].value("report", ""));
    }
    return out;
  }

  // The app's viewable dialog window (the folder chooser), or none.
  static std::optional<Window> shown_dialog(pid_t pid) {
    const Atom pid_atom = XInternAtom(x_, "_NET_WM_PID", False);
    const Atom type_atom = XInternAtom(x_, "_NET_WM_WINDOW_TYPE", False);
    const Atom dialog = XInternAtom(x_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    const auto property = [&](Window w, Atom name, Atom kind) -> std::optional<long> {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      std::optional<long> value;
      if (XGetWindowProperty(x_, w, name, 0, 1, False, kind, &type, &format, &count, &after, &data) == Success &&
          data != nullptr && count == 1)
        value = *reinterpret_cast<long*>(data);
      if (data != nullptr) XFree(data);
      return value;
    };
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    std::optional<Window> found;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &n)) return found;
    for (unsigned int i = 0; i < n && !found; ++i) {
      if (property(children[i], pid_atom, XA_CARDINAL) == pid &&
          property(children[i], type_atom, XA_ATOM) == static_cast<long>(dialog) && viewable(children[i]))
        found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // xdotool on the session's display, for keys the toolkit takes as typed.
  static void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/env", "DISPLAY=" + session_->display(), "/usr/bin/xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = zorvik::testing::run_process({.args = all});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // The app's one viewable window with its size, or none.
  static std::optional<std::pair<Window, std::pair<int, int>>> shown_window(pid_t pid) {
    for (Window w : app_windows(pid)) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(x_, w, &a) && a.map_state == IsViewable) return std::pair(w, std::pair(a.width, a.height));
    }
    return std::nullopt;
  }

  // How many pixels of the window have the page's ink colour (the heading's
  // 101, 88, 200): the page drew itself once there are some.
  static std::size_t ink_pixels(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x_, w, &a) || a.map_state != IsViewable) return 0;
    XImage* image = XGetImage(x_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                              ZPixmap);
    if (image == nullptr) return 0;
    std::size_t n = 0;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const long r = static_cast<long>((p >> 16) & 0xff), g = static_cast<long>((p >> 8) & 0xff),
                   b = static_cast<long>(p & 0xff);
        n += std::labs(r - 101) < 12 && std::labs(g - 88) < 12 && std::labs(b - 200) < 12;
      }
    }
    XDestroyImage(image);
    return n;
  }

  static void close_window(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, w, False, NoEventMask, &e);
    XFlush(x_);
  }

  static inline DisplaySession* session_ = nullptr;
  static inline GDBusConnection* bus_ = nullptr;
  static inline Display* x_ = nullptr;
  zorvik::testing::TempDir scratch_;
  fs::path home_;
};

// The menu's entries as GetLayout gives them: label (or "-" for a
// separator) and enabled, with each entry's number.
struct Entry {
  int id;
  std::string label;
  bool enabled;
};
std::vector<Entry> menu_entries(GVariant* reply) {
  std::vector<Entry> out;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* type = nullptr;
    const gchar* label = nullptr;
    gboolean enabled = TRUE;
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "enabled", "b", &enabled);
    out.push_back({id, g_strcmp0(type, "separator") == 0 ? "-" : (label ? label : "?"), enabled != FALSE});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  return out;
}

TEST_F(DesktopShell, TrayWindowSecondStartCloseAndAPageThatReachesNoOtherOrigin) {
  auto web = zorvik::testing::must(zorvik::testing::HttpsServer::start({.tls = false}));
  const fs::path script = scratch_ / "probe.js";
  ASSERT_TRUE(write_file_atomic(script, page_script(web->port()), 0644));
  ASSERT_TRUE(web->wait_idle());
  auto watcher = std::make_unique<TestWatcher>(bus_);

  BackgroundProcess app(app_options("app", {{"ZORVIK_LUMBRA_TEST_PAGE_SCRIPT", script.string()}}));
  const auto registered = [&](std::size_t n) {
    return eventually([&] { return watcher->items().size() >= n; }, 30s);
  };
  ASSERT_TRUE(registered(1)) << app.err();
  const std::string item = watcher->items()[0].service;
  EXPECT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1");

  // The item: title, tooltip, a 64 x 64 pixmap, a menu.
  constexpr const char* kItem = "org.kde.StatusNotifierItem";
  Variant title = get(item, "/StatusNotifierItem", kItem, "Title");
  ASSERT_TRUE(title);
  EXPECT_STREQ(g_variant_get_string(title.get(), nullptr), "Zorvik Lumbra");
  Variant id = get(item, "/StatusNotifierItem", kItem, "Id");
  ASSERT_TRUE(id);
  EXPECT_STREQ(g_variant_get_string(id.get(), nullptr), "main");
  // The built helper's first status turn: the Mac is not set up, and the
  // tooltip and the status entry say so.
  EXPECT_TRUE(eventually([&] { return tooltip(item) == "Not set up"; }, 30s)) << tooltip(item) << app.err();
  Variant is_menu = get(item, "/StatusNotifierItem", kItem, "ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_TRUE(g_variant_get_boolean(is_menu.get()));
  Variant menu_path = get(item, "/StatusNotifierItem", kItem, "Menu");
  ASSERT_TRUE(menu_path);
  const std::string menu = g_variant_get_string(menu_path.get(), nullptr);
  Variant pixmaps = get(item, "/StatusNotifierItem", kItem, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 64);
    ASSERT_EQ(n, 64u * 64u * 4u);
    // ARGB in network byte order: the idle mark of a Mac not set up, its
    // centre clear and the ring's left edge opaque ink.
    const auto pixel = [&](int x, int y) {
      const guint8* p = argb + (static_cast<std::size_t>(y) * 64 + x) * 4;
      return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(32, 32)[0], 0);
    EXPECT_EQ(pixel(9, 32), (std::vector<int>{255, 101, 88, 200}));
    std::vector<std::uint8_t> rgba(n);
    for (std::size_t i = 0; i + 3 < n; i += 4) {
      rgba[i] = argb[i + 1];
      rgba[i + 1] = argb[i + 2];
      rgba[i + 2] = argb[i + 3];
      rgba[i + 3] = argb[i];
    }
    EXPECT_EQ(rgba, mark::render(mark::idle, 64));
    EXPECT_TRUE(write_png(screenshots() / "tray-pixmap.png", rgba, 64, 64));
    for (const auto& [state, name] : {std::pair{mark::idle, "idle"}, std::pair{mark::working, "working"},
                                      std::pair{mark::in_use, "inUse"}, std::pair{mark::needs_you, "needsYou"},
                                      std::pair{mark::paused, "paused"}})
      EXPECT_TRUE(write_png(screenshots() / (std::string("mark-") + name + ".png"), mark::render(state, 64), 64, 64));
    g_variant_unref(bytes);
  }

  // The menu through dbusmenu, as a panel reads it.
  Variant layout = call(item, menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  ASSERT_TRUE(layout);
  const auto entries = menu_entries(layout.get());
  std::vector<std::pair<std::string, bool>> seen;
  int open_id = 0, quit_id = 0;
  for (const auto& e : entries) {
    seen.emplace_back(e.label, e.enabled);
    if (e.label == "Open Zorvik Lumbra") open_id = e.id;
    if (e.label == "Quit") quit_id = e.id;
  }
  const std::vector<std::pair<std::string, bool>> expected = {
      {"Not set up", false}, {"-", true},  {"Full access", false}, {"Pause everything", false},
      {"-", true},              {"Open Zorvik Lumbra", true},          {"Quit", true}};
  EXPECT_EQ(seen, expected);
  ASSERT_NE(open_id, 0);
  ASSERT_NE(quit_id, 0);
  // One entry's chosen properties, as panels ask before showing the menu;
  // an unknown entry is an error.
  Variant group = call(item, menu.c_str(), "com.canonical.dbusmenu", "GetGroupProperties",
                       g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &quit_id, 1, sizeof(gint32)),
                                     std::array<const gchar*, 2>{"label", nullptr}.data()),
                       "(a(ia{sv}))");
  ASSERT_TRUE(group);
  gchar* printed = g_variant_print(group.get(), FALSE);
  EXPECT_EQ(std::string(printed), "([(" + std::to_string(quit_id) + ", {'label': <'Quit'>})],)");
  g_free(printed);
  {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, item.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii@as)", 99, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(error, nullptr);
    g_clear_error(&error);
    if (r != nullptr) g_variant_unref(r);
  }

  // Started hidden, and shown by the first turn: the Mac is not set up.
  // Closing hides it again.
  ASSERT_TRUE(eventually([&] { return shown_window(app.pid()).has_value(); }, 30s)) << app.err();
  {
    const Window first = shown_window(app.pid())->first;
    close_window(first);
    ASSERT_TRUE(eventually([&] { return !viewable(first); }, 30s));
  }

  // The page: the command channel answers (the view in its order, the
  // bundle's helper found), and nothing reaches the server.
  const auto reports = [&] { return page_reports(app.err()); };
  ASSERT_TRUE(eventually([&] { return reports().size() == 4; }, 30s)) << app.err();
  EXPECT_EQ(reports(), (std::vector<std::string>{"view mock,platform,helperFound helperFound=true",
                                                 "unknown unknown command `no_such_command`", "fetch refused",
                                                 "done lumbra://app/index.html"}));
  EXPECT_TRUE(web->requests().empty()) << web->requests().front().path;

  // A second start shows the window and ends; one app, one item.
  BackgroundProcess second(app_options("second"));
  EXPECT_EQ(second.wait_exit(30s), 0) << second.err();
  ASSERT_TRUE(eventually([&] { return shown_window(app.pid()).has_value(); }, 30s)) << app.err();
  const auto shown = *shown_window(app.pid());
  EXPECT_EQ(app_windows(app.pid()).size(), 1u);
  // 960 x 640 inside the frame GTK draws around it, fixed, and focused.
  const int frame = shown.second.first - 960;
  EXPECT_TRUE(frame >= 0 && frame <= 20 && shown.second.second - 640 == frame)
      << shown.second.first << " x " << shown.second.second;
  {
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x_, shown.first, &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(hints.min_width, hints.max_width);
    EXPECT_EQ(hints.min_height, hints.max_height);
    EXPECT_EQ(hints.max_width, shown.second.first);
  }
  EXPECT_TRUE(eventually([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_, &focus, &revert);
    return focus == shown.first;
  }));
  EXPECT_TRUE(app.running());
  EXPECT_EQ(item_names(), std::vector<std::string>{item});
  EXPECT_EQ(watcher->items().size(), 1u);
  // The page renders in the shown window.
  EXPECT_TRUE(eventually([&] { return ink_pixels(shown.first) > 100; }, 30s)) << app.err();
  const fs::path shot = screenshots() / "desktop-shell-test.png";
  EXPECT_TRUE(session_->screenshot(shot)) << shot;

  // Closing hides the window; the tray and the process stay.
  close_window(shown.first);
  ASSERT_TRUE(eventually([&] { return !viewable(shown.first); }, 30s));
  EXPECT_TRUE(app.running());
  EXPECT_EQ(item_names(), std::vector<std::string>{item});
  Variant still = get(item, "/StatusNotifierItem", kItem, "Title");
  EXPECT_TRUE(still);

  // A watcher that appears later is told of the item again.
  watcher.reset();
  watcher = std::make_unique<TestWatcher>(bus_);
  ASSERT_TRUE(registered(1)) << app.err();
  EXPECT_EQ(watcher->items()[0].service, item);

  // The menu's "Open" shows the same window again; "Quit" ends the app.
  Variant clicked = call(item, menu.c_str(), "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", open_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  ASSERT_TRUE(eventually([&] { return viewable(shown.first); }, 30s)) << app.err();
  clicked = call(item, menu.c_str(), "com.canonical.dbusmenu", "Event",
              g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  EXPECT_EQ(app.wait_exit(30s), 0) << app.err();
  EXPECT_TRUE(eventually([&] { return item_names().empty(); }, 10s));
  EXPECT_TRUE(web->requests().empty()) << web->requests().front().path;
}

// A copy of the bundle: the app, a helper that logs each command and runs
// the built helper, and a screen host that reports capturing until the
// test lets it stop. A second build renamed over the running app is taken
// up only once the host has stopped capturing; then the process restarts
// into it once, with the tray and the single-instance lock again.
TEST_F(DesktopShell, ASecondBuildRenamedOverTheRunningAppIsRestartedIntoOnceCapturingEnds) {
  auto watcher = std::make_unique<TestWatcher>(bus_);
  const fs::path contents = scratch_ / "Zorvik Lumbra.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Helpers");
  const fs::path app_path = contents / "MacOS" / "ZorvikLumbraApp";
  fs::copy_file(bundle_app(), app_path);
  const fs::path built_helper = bundle_app().parent_path().parent_path() / "Helpers" / "zorvik-lumbra-helper";
  const fs::path log = scratch_ / "helper.log";
  const fs::path release = scratch_ / "release";
  const fs::path host_log = scratch_ / "host.log";
  for (const auto& f : {log, host_log}) {
    ASSERT_TRUE(write_file_atomic(f, "", 0666));
    ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
  }
  ASSERT_TRUE(write_file_atomic(contents / "Helpers" / "zorvik-lumbra-helper",
                                "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\nexec '" + built_helper.string() +
                                    "' \"$@\"\n",
                                0755));
  ASSERT_TRUE(write_file_atomic(
      contents / "Helpers" / "zorvik-lumbra-screen",
      "#!/bin/sh\necho started >> '" + host_log.string() + "'\n"
      "echo '{\"event\":\"screen\",\"capturing\":true,\"sharing\":true,\"screenRecording\":true}'\n"
      "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n"
      "echo '{\"event\":\"screen\",\"capturing\":false,\"screenRecording\":true}'\n"
      "echo released >> '" + host_log.string() + "'\ncat > /dev/null\necho \"eof $?\" >> '" + host_log.string() + "'\n",
      0755));
  const auto statuses = [&] {
    std::istringstream in(zorvik::testing::read_all(log));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == "status";
    return n;
  };
  const auto count = [](const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  auto options = app_options("renamed");
  options.args[options.args.size() - 1] = app_path.string();
  BackgroundProcess app(options);
  ASSERT_TRUE(eventually([&] { return statuses() >= 1 && zorvik::testing::read_all(host_log) == "started\n"; }, 30s))
      << app.err();
  const std::string old_exe = fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe");
  EXPECT_EQ(old_exe, app_path.string());

  // The second build: the same program with bytes of its own at the end.
  const fs::path next = contents / "MacOS" / ".ZorvikLumbraApp.next";
  fs::copy_file(bundle_app(), next);
  std::ofstream(next, std::ios::app) << "\nsecond build\n";
  ASSERT_EQ(::chmod(next.c_str(), 0755), 0);
  fs::rename(next, app_path);

  // A whole turn sees the new build while the host captures: no restart.
  const int seen = statuses();
  ASSERT_TRUE(eventually([&] { return statuses() >= seen + 1; }, 30s)) << app.err();
  EXPECT_EQ(count(app.err(), "a newer app is in place"), 0u) << app.err();

  // The host stops capturing: the next turn restarts into the new build.
  ASSERT_TRUE(write_file_atomic(release, "", 0644));
  ASSERT_TRUE(eventually([&] { return count(app.err(), "zorvik-lumbra-desktop: real helper\n") == 2; }, 30s))
      << app.err();
  EXPECT_EQ(count(app.err(), "zorvik-lumbra-desktop: a newer app is in place; restarting into it\n"), 1u);
  struct stat running {}, placed {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(app.pid()) + "/exe").c_str(), &running), 0);
  ASSERT_EQ(::stat(app_path.c_str(), &placed), 0);
  EXPECT_EQ(running.st_ino, placed.st_ino);
  EXPECT_EQ(running.st_size, placed.st_size);
  // The new image holds the tray again, and keeps running: it took the
  // single-instance lock rather than handing itself to an app that is gone.
  ASSERT_TRUE(eventually([&] {
    const auto names = item_names();
    return names.size() == 1 && names[0].starts_with("org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-") &&
           tooltip(names[0]) == "Not set up";
  }, 30s)) << app.err();
  EXPECT_TRUE(app.running()) << app.err();
  // The old image's host was ended before the restart; the new image runs
  // its own.
  EXPECT_TRUE(eventually([&] { return count(zorvik::testing::read_all(host_log), "started") == 2; }, 30s))
      << zorvik::testing::read_all(host_log) << app.err();
  EXPECT_EQ(count(app.err(), "a newer app is in place"), 1u);
}

// pick_folders from the page on GTK's own folder chooser: a folder typed
// into its location entry is answered as its path; a chooser closed with
// Escape answers [].
TEST_F(DesktopShell, PickFoldersAnswersWhatGtksChooserGaveOrNothing) {
  const fs::path chosen = home_ / "Projects";
  fs::create_directories(chosen);
  ASSERT_EQ(::chown(chosen.c_str(), uid(), gid()), 0);
  // GTK's own setting for the user: no recent files, so the chooser opens
  // on a folder (the working directory) rather than on its recent list.
  fs::create_directories(home_ / ".config" / "gtk-3.0");
  ASSERT_TRUE(write_file_atomic(home_ / ".config" / "gtk-3.0" / "settings.ini",
                                "[Settings]\ngtk-recent-files-enabled=false\n", 0644));
  const fs::path script = scratch_ / "pick.js";
  ASSERT_TRUE(write_file_atomic(script, R"js(
(function () {
  const log = (m) => window.lumbra.invoke('probe', { report: m }).catch(() => {});
  const pick = (what) => window.lumbra.invoke('pick_folders').then((v) => log(what + ' ' + JSON.stringify(v)),
                                                                  (e) => log(what + ' failed ' + e.message));
  pick('chosen').then(() => pick('cancelled'));
})();
)js", 0644));
  auto watcher = std::make_unique<TestWatcher>(bus_);
  BackgroundProcess app(app_options("pick", {{"ZORVIK_LUMBRA_TEST_PAGE_SCRIPT", script.string()},
                                             {"ZORVIK_LUMBRA_HELPER_MODE", "mock"}}));
  const auto reports = [&] { return page_reports(app.err()); };
  const auto dialog = [&] {
    std::optional<Window> d;
    EXPECT_TRUE(eventually([&] { return (d = shown_dialog(app.pid())).has_value(); }, 30s)) << app.err();
    return d;
  };
  const auto first = dialog();
  ASSERT_TRUE(first);
  const std::string id = std::to_string(*first);
  xdotool({"windowfocus", "--sync", id});
  xdotool({"key", "--clearmodifiers", "ctrl+l"});
  xdotool({"type", "--delay", "20", chosen.string()});
  xdotool({"key", "Return"});
  ASSERT_TRUE(eventually([&] { return reports().size() >= 1; }, 30s)) << app.err();
  EXPECT_EQ(reports()[0], "chosen " + Json::array({chosen.string()}).dump());

  const auto second = dialog();
  ASSERT_TRUE(second);
  xdotool({"windowfocus", "--sync", std::to_string(*second)});
  xdotool({"key", "Escape"});
  ASSERT_TRUE(eventually([&] { return reports().size() >= 2; }, 30s)) << app.err();
  EXPECT_EQ(reports()[1], "cancelled []");
  EXPECT_TRUE(app.running()) << app.err();
}

TEST_F(DesktopShell, WithoutADisplayItEndsWith101AndItsLine) {
  for (const auto& [display, line] :
       {std::pair<std::optional<std::string>, std::string>{std::nullopt, "cannot open display: no DISPLAY or WAYLAND_DISPLAY"},
        {":65000", "cannot open display: :65000"}}) {
    BackgroundProcess app(app_options("nodisplay" + display.value_or(""), {{"DISPLAY", display}}));
    EXPECT_EQ(app.wait_exit(30s), 101) << app.err();
    EXPECT_NE(app.err().find("Zorvik Lumbra could not start: " + line + "\n"), std::string::npos) << app.err();
  }
}

}  // namespace
}  // namespace zorvik::desktop
