#include "lumbra_gtk/tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zorvik::desktop {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

}  // namespace

struct StatusNotifierTray::State {
  TrayItem item;
  std::string title;  // the app's name: the tooltip the item was created with
  MenuHandler on_menu;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::string name;
  guint item_object = 0;
  guint menu_object = 0;
  guint watch = 0;
  guint32 revision = 1;

  ~State() {
    if (watch != 0) g_bus_unwatch_name(watch);
    if (bus != nullptr) {
      if (item_object != 0) g_dbus_connection_unregister_object(bus, item_object);
      if (menu_object != 0) g_dbus_connection_unregister_object(bus, menu_object);
      if (!name.empty()) {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
      }
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
  }

  // The icon as the protocol wants it: ARGB32 in network byte order.
  GVariant* pixmaps() const {
    const TrayIcon& icon = item.icon;
    std::vector<guint8> argb(icon.rgba.size());
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
      argb[i] = icon.rgba[i + 3];
      argb[i + 1] = icon.rgba[i];
      argb[i + 2] = icon.rgba[i + 1];
      argb[i + 3] = icon.rgba[i + 2];
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (icon.width > 0 && icon.height > 0) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", icon.width, icon.height, bytes);
    }
    return g_variant_builder_end(&b);
  }

  GVariant* item_property(const gchar* property) const {
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(item.id.c_str());
    if (p == "Title") return g_variant_new_string(title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return pixmaps();
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           item.tooltip.c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  GVariant* menu_property(const gchar* property) const {
    const std::string p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // Menu entries are numbered from 1 in their order; 0 is the root.
  const MenuEntry* entry(gint32 id) const {
    if (id < 1 || static_cast<std::size_t>(id) > item.menu.size()) return nullptr;
    return &item.menu[static_cast<std::size_t>(id) - 1];
  }

  static bool wanted(const gchar* const* names, const char* property) {
    if (names == nullptr || names[0] == nullptr) return true;
    for (const gchar* const* n = names; *n != nullptr; ++n) {
      if (g_strcmp0(*n, property) == 0) return true;
    }
    return false;
  }

  GVariant* entry_properties(gint32 id, const gchar* const* names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    const auto add = [&](const char* property, GVariant* value) {
      if (wanted(names, property)) {
        g_variant_builder_add(&b, "{sv}", property, value);
      } else {
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (const MenuEntry* e = entry(id)) {
      if (e->id.empty()) {
        add("type", g_variant_new_string("separator"));
      } else {
        add("label", g_variant_new_string(e->text.c_str()));
        add("enabled", g_variant_new_boolean(e->enabled));
        if (e->check) {
          add("toggle-type", g_variant_new_string("checkmark"));
          add("toggle-state", g_variant_new_int32(e->checked ? 1 : 0));
        }
      }
    }
    return g_variant_builder_end(&b);
  }

  GVariant* layout(gint32 id, gint32 depth, const gchar* const* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 1; i <= item.menu.size(); ++i)
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i), depth - 1, names));
    }
    return g_variant_new("(i@a{sv}av)", id, entry_properties(id, names), &children);
  }

  // A click: the entry's id to the handler, from the loop rather than from
  // inside the bus call.
  void clicked(gint32 id) {
    if (id < 1 || static_cast<std::size_t>(id) > item.menu.size()) return;
    MenuEntry* e = &item.menu[static_cast<std::size_t>(id) - 1];
    if (e->id.empty() || !e->enabled || !on_menu) return;
    // A check entry's mark flips with the click, as a native menu's does.
    if (e->check) {
      e->checked = !e->checked;
      emit_entries();
    }
    struct Click {
      MenuHandler handler;
      std::string id;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Click*>(data);
          c->handler(c->id);
          return G_SOURCE_REMOVE;
        },
        new Click{on_menu, e->id}, [](gpointer data) { delete static_cast<Click*>(data); });
  }

  void menu_call(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
    const std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      const gchar** names = nullptr;
      g_variant_get(params, "(ii^a&s)", &parent, &depth, &names);
      if (parent != 0 && entry(parent) == nullptr) {
        g_free(names);
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                   "no such menu item");
        return;
      }
      GVariant* l = layout(parent, depth, names);
      g_free(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision, l));
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      const gchar** names = nullptr;
      g_variant_get(params, "(@ai^a&s)", &ids, &names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gsize n = 0;
      const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      if (n == 0) {
        for (std::size_t i = 0; i <= item.menu.size(); ++i)
          g_variant_builder_add(&b, "(i@a{sv})", static_cast<gint32>(i), entry_properties(static_cast<gint32>(i), names));
      }
      for (gsize i = 0; i < n; ++i) {
        if (list[i] == 0 || entry(list[i]) != nullptr)
          g_variant_builder_add(&b, "(i@a{sv})", list[i], entry_properties(list[i], names));
      }
      g_variant_unref(ids);
      g_free(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(params, "(i&s)", &id, &property);
      GVariant* props = entry_properties(id, nullptr);
      GVariant* value = g_variant_lookup_value(props, property, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
      if (value == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                   "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      g_variant_get(params, "(i&svu)", &id, &event, &data, &timestamp);
      if (g_strcmp0(event, "clicked") == 0) clicked(id);
      g_variant_unref(data);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &timestamp)) {
        if (id != 0 && entry(id) == nullptr) {
          g_variant_builder_add(&errors, "i", id);
        } else if (g_strcmp0(event, "clicked") == 0) {
          clicked(id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (m == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  void emit(const char* iface, const char* signal, GVariant* params) const {
    g_dbus_connection_emit_signal(bus, nullptr, iface == kMenuIface ? kMenuPath : kItemPath, iface, signal, params,
                                  nullptr);
  }

  // Every entry's properties, as changed in place.
  void emit_entries() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (std::size_t i = 1; i <= item.menu.size(); ++i)
      g_variant_builder_add(&b, "(i@a{sv})", static_cast<gint32>(i), entry_properties(static_cast<gint32>(i), nullptr));
    emit(kMenuIface, "ItemsPropertiesUpdated",
         g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&b), g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
  }

  void update(const TrayItem& next, bool rebuilt) {
    const bool icon_changed = next.icon.rgba != item.icon.rgba;
    const bool tooltip_changed = next.tooltip != item.tooltip;
    item = next;
    if (rebuilt) {
      ++revision;
      emit(kMenuIface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
    } else {
      emit_entries();
    }
    if (icon_changed) emit(kItemIface, "NewIcon", nullptr);
    if (tooltip_changed) emit(kItemIface, "NewToolTip", nullptr);
  }

  void register_with_watcher() {
    // Fire and forget: a watcher that does not answer must not hold the app.
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }
};

StatusNotifierTray::StatusNotifierTray(std::unique_ptr<State> state) : state_(std::move(state)) {}
StatusNotifierTray::~StatusNotifierTray() = default;

void StatusNotifierTray::update(const TrayItem& item, bool menu_rebuilt) { state_->update(item, menu_rebuilt); }

std::optional<bool> StatusNotifierTray::checked(const std::string& id) const {
  for (const auto& e : state_->item.menu)
    if (e.id == id && !id.empty()) return e.checked;
  return std::nullopt;
}

Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::create(const TrayItem& item, MenuHandler on_menu) {
  auto state = std::make_unique<State>();
  state->item = item;
  state->title = item.tooltip;
  state->on_menu = std::move(on_menu);

  GError* error = nullptr;
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (state->bus == nullptr) {
    Error e(std::string("the tray needs the session bus: ") + (error ? error->message : "not reachable"));
    g_clear_error(&error);
    return std::unexpected(std::move(e));
  }
  state->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (state->node == nullptr) {
    Error e(std::string("the tray's interfaces: ") + error->message);
    g_clear_error(&error);
    return std::unexpected(std::move(e));
  }

  static const GDBusInterfaceVTable item_vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer) {
        // Activation and scrolling do nothing: the item is a menu.
        (void)method;
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** err,
         gpointer data) -> GVariant* {
        GVariant* v = static_cast<State*>(data)->item_property(property);
        if (v == nullptr) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return v;
      },
      nullptr,
      {}};
  static const GDBusInterfaceVTable menu_vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation,
         gpointer data) { static_cast<State*>(data)->menu_call(method, params, invocation); },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** err,
         gpointer data) -> GVariant* {
        GVariant* v = static_cast<State*>(data)->menu_property(property);
        if (v == nullptr) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return v;
      },
      nullptr,
      {}};

  State* s = state.get();
  s->item_object = g_dbus_connection_register_object(s->bus, kItemPath, s->node->interfaces[0], &item_vtable, s,
                                                     nullptr, &error);
  if (s->item_object != 0)
    s->menu_object = g_dbus_connection_register_object(s->bus, kMenuPath, s->node->interfaces[1], &menu_vtable, s,
                                                       nullptr, &error);
  if (s->menu_object == 0) {
    Error e(std::string("serve the tray item: ") + (error ? error->message : "failed"));
    g_clear_error(&error);
    return std::unexpected(std::move(e));
  }

  // The name the watcher is told; the objects are served before it is taken,
  // so that a watcher that sees the name can read the item at once. An app
  // that restarted into a new image keeps its process id while the bus may
  // not have dropped the old image's name yet: the next number then.
  std::string name;
  for (int n = 1; n <= 8 && name.empty(); ++n) {
    const std::string candidate = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    GVariant* reply = g_dbus_connection_call_sync(s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", candidate.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
      Error e("take the tray item's bus name " + candidate + ": " + (error ? error->message : "failed"));
      g_clear_error(&error);
      return std::unexpected(std::move(e));
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer == 1) name = candidate;
  }
  if (name.empty()) return std::unexpected(Error("the tray item's bus names of this process are taken"));
  s->name = name;

  // Registers now when a watcher runs, and again whenever one appears.
  s->watch = g_bus_watch_name_on_connection(
      s->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<State*>(data)->register_with_watcher();
      },
      nullptr, s, nullptr);
  return std::unique_ptr<StatusNotifierTray>(new StatusNotifierTray(std::move(state)));
}

}  // namespace zorvik::desktop
