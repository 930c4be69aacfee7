#include "screen_platform/x11/x11_accessibility.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace zorvik::screen {

namespace {

using Clock = std::chrono::steady_clock;

// How long a caller waits beyond the method timeout for the hand-over.
constexpr std::chrono::milliseconds kHandOver{250};
// A text field's value is read up to this many characters: far beyond what
// anyone shows, and a hostile field cannot make one call huge.
constexpr int kTextCharacters = 4096;

// The AT-SPI thread: its context, the library's one connection and the last
// element that took focus.
class Worker {
 public:
  static Worker& get() {
    // Never destroyed: libatspi's connection lives as long as the process.
    static Worker* worker = new Worker();
    return *worker;
  }

  // Runs `fn(deadline)` on the worker and waits for its result until the
  // deadline plus the hand-over; `fallback` when it did not come in time.
  template <class T>
  T call(std::function<T(Clock::time_point)> fn, T fallback) {
    if (!started()) return fallback;
    struct Pending {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      T value{};
    };
    auto pending = std::make_shared<Pending>();
    const auto deadline = Clock::now() + kAccessibilityCallTimeout;
    post([this, pending, fn = std::move(fn), deadline, fallback] {
      // A caller that stopped waiting needs no answer.
      if (Clock::now() >= deadline) return;
      // Tasks run once the library's start is decided.
      T value = state_ == State::running ? fn(deadline) : fallback;
      std::lock_guard lock(pending->mu);
      pending->value = std::move(value);
      pending->done = true;
      pending->cv.notify_all();
    });
    std::unique_lock lock(pending->mu);
    if (!pending->cv.wait_until(lock, deadline + kHandOver, [&] { return pending->done; })) return fallback;
    return std::move(pending->value);
  }

  // Queues `fn` on the worker without waiting.
  void post(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // On the worker: the element that took focus last, while it says it has it.
  AtspiAccessible* focused() const { return focused_; }

 private:
  // The library starts on the worker, which runs the queued calls only
  // afterwards: a bus that is slow to answer delays them, bounded as every
  // call is, and never the thread that made the facility.
  Worker() : context_(g_main_context_new()) {
    std::thread([this] {
      g_main_context_push_thread_default(context_);
      // The library ends the process on any later call once it failed to
      // reach the accessibility bus, so nothing else is called then.
      const int started = atspi_init();
      if (started == 0 || started == 1) {
        atspi_set_main_context(context_);
        const gint ms = static_cast<gint>(kAccessibilityCallTimeout.count());
        atspi_set_timeout(ms, ms);
        listener_ = atspi_event_listener_new(&Worker::onFocus, this, nullptr);
        atspi_event_listener_register(listener_, "object:state-changed:focused", nullptr);
        decide(State::running);
      } else {
        decide(State::failed);
      }
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  static void onFocus(AtspiEvent* event, void* data) {
    auto* self = static_cast<Worker*>(data);
    if (event->detail1 == 1 && event->source != nullptr) {
      if (self->focused_ != nullptr) g_object_unref(self->focused_);
      self->focused_ = static_cast<AtspiAccessible*>(g_object_ref(event->source));
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);  // the listener owns each event
  }

  GMainContext* context_;
  AtspiEventListener* listener_ = nullptr;
  AtspiAccessible* focused_ = nullptr;
  enum class State { starting, running, failed };

  // Whether the library runs, waiting for its start for as long as one call
  // may take: a first call is bounded by its start and its own timeout.
  bool started() {
    std::unique_lock lock(start_mu_);
    start_cv_.wait_for(lock, kAccessibilityCallTimeout, [&] { return state_ != State::starting; });
    return state_ == State::running;
  }

  void decide(State state) {
    std::lock_guard lock(start_mu_);
    state_ = state;
    start_cv_.notify_all();
  }

  std::mutex start_mu_;
  std::condition_variable start_cv_;
  std::atomic<State> state_{State::starting};
};

std::string take(gchar* text) {
  if (text == nullptr) return {};
  std::string out(text);
  g_free(text);
  return out;
}

// One AT-SPI call's error is forgotten: what it could not read keeps its default.
struct Err {
  GError* error = nullptr;
  ~Err() { clear(); }
  GError** operator&() {
    clear();
    return &error;
  }
  bool failed() const { return error != nullptr; }
  void clear() { g_clear_error(&error); }
};

bool isSecure(AtspiRole role) {
  return role == ATSPI_ROLE_PASSWORD_TEXT;
}

bool isWindow(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

bool isTextual(AtspiRole role) {
  return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_SPIN_BUTTON ||
         role == ATSPI_ROLE_COMBO_BOX || role == ATSPI_ROLE_TERMINAL || role == ATSPI_ROLE_PARAGRAPH ||
         role == ATSPI_ROLE_AUTOCOMPLETE || role == ATSPI_ROLE_EDITBAR || role == ATSPI_ROLE_DOCUMENT_TEXT;
}

// The facility's action name for a toolkit action (empty: none of ours).
std::string actionName(const std::string& name) {
  static const std::pair<const char*, const char*> table[] = {
      {"click", "AXPress"},   {"press", "AXPress"},    {"activate", "AXPress"},      {"toggle", "AXPress"},
      {"jump", "AXPress"},    {"select", "AXPick"},    {"increment", "AXIncrement"}, {"decrement", "AXDecrement"},
      {"menu", "AXShowMenu"}, {"popup", "AXShowMenu"}, {"showmenu", "AXShowMenu"},   {"confirm", "AXConfirm"}};
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [from, to] : table)
    if (lower == from) return to;
  return name;
}

AccessibilityAttributes readAttributes(AtspiAccessible* a, Clock::time_point deadline) {
  AccessibilityAttributes out;
  const auto live = [&] { return Clock::now() < deadline; };
  Err e;
  const AtspiRole role = atspi_accessible_get_role(a, &e);
  if (e.failed()) return out;
  const X11AccessibilityRole mapped = x11AccessibilityRole(role);
  out.role = mapped.role;
  out.subrole = mapped.subrole;
  const bool secure = isSecure(role);
  if (live()) {
    out.title = take(atspi_accessible_get_name(a, &e));
    if (e.failed()) out.title.reset();
  }
  if (live()) {
    out.description = take(atspi_accessible_get_description(a, &e));
    if (e.failed()) out.description.reset();
  }
  if (live()) {
    out.identifier = take(atspi_accessible_get_accessible_id(a, &e));
    if (out.identifier.empty() && mapped.identifier != nullptr) out.identifier = mapped.identifier;
  }
  bool editable = false;
  if (live()) {
    AtspiStateSet* states = atspi_accessible_get_state_set(a);
    if (states != nullptr) {
      out.enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED) ||
                    atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
      out.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
      out.selected = atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
      if (isWindow(role)) out.minimized = atspi_state_set_contains(states, ATSPI_STATE_ICONIFIED);
      editable = atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
      g_object_unref(states);
    }
  }
  if (live()) {
    if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
      AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &e);
      if (r != nullptr && !e.failed())
        out.frame = CaptureRect{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
                                static_cast<double>(r->height)};
      g_free(r);
      g_object_unref(c);
    }
  }
  if (live()) {
    if (AtspiAction* act = atspi_accessible_get_action_iface(a)) {
      const gint n = atspi_action_get_n_actions(act, &e);
      for (gint i = 0; i < n && i < 32 && live(); ++i) {
        const std::string name = actionName(take(atspi_action_get_action_name(act, i, &e)));
        if (!name.empty() && std::find(out.actions.begin(), out.actions.end(), name) == out.actions.end())
          out.actions.push_back(name);
      }
      g_object_unref(act);
    }
  }
  // A secure field's text is never asked for.
  if (secure) return out;
  if (isTextual(role) && live()) {
    GHashTable* attributes = atspi_accessible_get_attributes(a, &e);
    if (attributes != nullptr) {
      if (const auto* placeholder = static_cast<const char*>(g_hash_table_lookup(attributes, "placeholder-text")))
        out.placeholder = placeholder;
      g_hash_table_unref(attributes);
    }
  }
  if (isTextual(role) && live()) {
    if (AtspiText* text = atspi_accessible_get_text_iface(a)) {
      gchar* value = atspi_text_get_text(text, 0, kTextCharacters, &e);
      if (!e.failed())
        out.value = take(value);
      else
        g_free(value);
      g_object_unref(text);
    }
    if (AtspiEditableText* edit = atspi_accessible_get_editable_text_iface(a)) {
      out.valueSettable = editable;
      g_object_unref(edit);
    }
  } else if (live()) {
    if (AtspiValue* value = atspi_accessible_get_value_iface(a)) {
      const double v = atspi_value_get_current_value(value, &e);
      if (!e.failed()) {
        out.value = v;
        out.valueSettable = true;
      }
      g_object_unref(value);
    }
  }
  return out;
}

std::vector<AtspiAccessible*> readChildren(AtspiAccessible* a, std::size_t limit, Clock::time_point deadline) {
  std::vector<AtspiAccessible*> out;
  Err e;
  const gint n = atspi_accessible_get_child_count(a, &e);
  if (e.failed()) return out;
  for (gint i = 0; i < n && out.size() < limit && Clock::now() < deadline; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, &e);
    if (child != nullptr) out.push_back(child);
  }
  return out;
}

AtspiStateSet* states(AtspiAccessible* a) {
  return atspi_accessible_get_state_set(a);
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* s = states(a);
  if (s == nullptr) return false;
  const bool has = atspi_state_set_contains(s, state);
  g_object_unref(s);
  return has;
}

class X11Element;
AccessibilityHandle one(AtspiAccessible* a);
std::vector<AccessibilityHandle> wrap(const std::vector<AtspiAccessible*>& list);

class X11Element final : public AccessibilityElement {
 public:
  // Takes over a reference to `a` (on the worker).
  explicit X11Element(AtspiAccessible* a) : a_(a) {}
  ~X11Element() override {
    AtspiAccessible* a = a_;
    Worker::get().post([a] { g_object_unref(a); });
  }

  AccessibilityAttributes attributes() override {
    return Worker::get().call<AccessibilityAttributes>(
        [a = a_](Clock::time_point deadline) {
          AccessibilityAttributes read = readAttributes(a, deadline);
          if (Clock::now() >= deadline) read.answered = false;
          return read;
        },
        accessibilityUnanswered());
  }

  std::optional<std::vector<AccessibilityHandle>> children(std::size_t limit) override {
    limit = std::min(limit, kAccessibilityChildLimit);
    return call<std::optional<std::vector<AccessibilityHandle>>>(
        [limit](AtspiAccessible* a, Clock::time_point deadline) -> std::optional<std::vector<AccessibilityHandle>> {
          auto list = wrap(readChildren(a, limit, deadline));
          if (Clock::now() >= deadline) return std::nullopt;
          return list;
        });
  }

  std::vector<AccessibilityHandle> windows() override {
    return call<std::vector<AccessibilityHandle>>([](AtspiAccessible* a, Clock::time_point deadline) {
      std::vector<AtspiAccessible*> out;
      Err e;
      if (atspi_accessible_get_role(a, &e) != ATSPI_ROLE_APPLICATION) return wrap(out);
      for (AtspiAccessible* child : readChildren(a, kAccessibilityChildLimit, deadline)) {
        if (Clock::now() < deadline && isWindow(atspi_accessible_get_role(child, &e)))
          out.push_back(child);
        else
          g_object_unref(child);
      }
      return wrap(out);
    });
  }

  AccessibilityHandle focusedWindow() override { return window(true); }
  AccessibilityHandle mainWindow() override { return window(false); }

  AccessibilityHandle menuBar() override {
    return call<AccessibilityHandle>([](AtspiAccessible* a, Clock::time_point deadline) {
      // Breadth first through the application's first three levels.
      std::vector<AtspiAccessible*> level{static_cast<AtspiAccessible*>(g_object_ref(a))};
      AtspiAccessible* found = nullptr;
      Err e;
      for (int depth = 0; depth < 4 && !found && !level.empty(); ++depth) {
        std::vector<AtspiAccessible*> next;
        for (AtspiAccessible* n : level) {
          if (!found && Clock::now() < deadline && atspi_accessible_get_role(n, &e) == ATSPI_ROLE_MENU_BAR)
            found = static_cast<AtspiAccessible*>(g_object_ref(n));
          else if (!found && depth < 3 && Clock::now() < deadline)
            for (AtspiAccessible* c : readChildren(n, 64, deadline)) next.push_back(c);
          g_object_unref(n);
        }
        level = std::move(next);
      }
      for (AtspiAccessible* n : level) g_object_unref(n);
      return one(found);
    });
  }

  bool press() override {
    return call<bool>([](AtspiAccessible* a, Clock::time_point) {
      AtspiAction* act = atspi_accessible_get_action_iface(a);
      if (act == nullptr) return false;
      Err e;
      bool done = false;
      const gint n = atspi_action_get_n_actions(act, &e);
      for (gint i = 0; i < n && !done; ++i)
        if (actionName(take(atspi_action_get_action_name(act, i, &e))) == ax::press)
          done = atspi_action_do_action(act, i, &e) && !e.failed();
      g_object_unref(act);
      return done;
    });
  }

  bool setValue(const std::string& text) override {
    return call<bool>([text](AtspiAccessible* a, Clock::time_point) {
      Err e;
      if (AtspiEditableText* edit = atspi_accessible_get_editable_text_iface(a)) {
        const bool done = atspi_editable_text_set_text_contents(edit, text.c_str(), &e) && !e.failed();
        g_object_unref(edit);
        return done;
      }
      if (AtspiValue* value = atspi_accessible_get_value_iface(a)) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        const bool done =
            end != text.c_str() && *end == '\0' && atspi_value_set_current_value(value, v, &e) && !e.failed();
        g_object_unref(value);
        return done;
      }
      return false;
    });
  }

  bool focus() override {
    return call<bool>([](AtspiAccessible* a, Clock::time_point) {
      AtspiComponent* c = atspi_accessible_get_component_iface(a);
      if (c == nullptr) return false;
      Err e;
      const bool done = atspi_component_grab_focus(c, &e) && !e.failed();
      g_object_unref(c);
      return done;
    });
  }

 private:
  template <class T>
  T call(std::function<T(AtspiAccessible*, Clock::time_point)> fn) {
    // Results hold their elements as handles, so an answer that comes too
    // late drops its references when it is discarded.
    return Worker::get().call<T>([a = a_, fn = std::move(fn)](Clock::time_point d) { return fn(a, d); }, T{});
  }

  AccessibilityHandle window(bool active) {
    return call<AccessibilityHandle>([active](AtspiAccessible* a, Clock::time_point deadline) {
      AtspiAccessible* found = nullptr;
      Err e;
      if (atspi_accessible_get_role(a, &e) != ATSPI_ROLE_APPLICATION) return AccessibilityHandle();
      for (AtspiAccessible* child : readChildren(a, kAccessibilityChildLimit, deadline)) {
        if (!found && Clock::now() < deadline && isWindow(atspi_accessible_get_role(child, &e)) &&
            (!active || hasState(child, ATSPI_STATE_ACTIVE)) && !hasState(child, ATSPI_STATE_ICONIFIED))
          found = child;
        else
          g_object_unref(child);
      }
      return one(found);
    });
  }

  AtspiAccessible* const a_;
};

AccessibilityHandle one(AtspiAccessible* a) {
  return a != nullptr ? std::make_shared<X11Element>(a) : nullptr;
}

std::vector<AccessibilityHandle> wrap(const std::vector<AtspiAccessible*>& list) {
  std::vector<AccessibilityHandle> out;
  out.reserve(list.size());
  for (AtspiAccessible* a : list) out.push_back(std::make_shared<X11Element>(a));
  return out;
}

class X11Accessibility final : public ScreenAccessibility {
 public:
  explicit X11Accessibility(std::shared_ptr<ScreenPermissions> permissions) : permissions_(std::move(permissions)) {}

  bool trusted() override {
    if (permissions_ && !permissions_->accessibility()) return false;
    return Worker::get().call<bool>(
        [](Clock::time_point) {
          AtspiAccessible* desktop = atspi_get_desktop(0);
          if (desktop == nullptr) return false;
          Err e;
          (void)atspi_accessible_get_child_count(desktop, &e);
          g_object_unref(desktop);
          return !e.failed();
        },
        false);
  }

  AccessibilityHandle application(std::int32_t pid) override {
    if (pid <= 0 || (permissions_ && !permissions_->accessibility())) return nullptr;
    return Worker::get().call<AccessibilityHandle>(
        [pid](Clock::time_point deadline) {
          AtspiAccessible* desktop = atspi_get_desktop(0);
          if (desktop == nullptr) return AccessibilityHandle();
          AtspiAccessible* found = nullptr;
          Err e;
          for (AtspiAccessible* child : readChildren(desktop, 4096, deadline)) {
            if (!found && Clock::now() < deadline &&
                atspi_accessible_get_process_id(child, &e) == static_cast<guint>(pid) && !e.failed())
              found = child;
            else
              g_object_unref(child);
          }
          g_object_unref(desktop);
          return one(found);
        },
        nullptr);
  }

  AccessibilityHandle focusedElement() override {
    if (permissions_ && !permissions_->accessibility()) return nullptr;
    return Worker::get().call<AccessibilityHandle>(
        [](Clock::time_point) {
          AtspiAccessible* f = Worker::get().focused();
          if (f == nullptr || !hasState(f, ATSPI_STATE_FOCUSED)) return AccessibilityHandle();
          return one(static_cast<AtspiAccessible*>(g_object_ref(f)));
        },
        nullptr);
  }

 private:
  std::shared_ptr<ScreenPermissions> permissions_;
};

}  // namespace

X11AccessibilityRole x11AccessibilityRole(int atspiRole) {
  switch (static_cast<AtspiRole>(atspiRole)) {
    case ATSPI_ROLE_APPLICATION:
      return {"AXApplication", "", nullptr};
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
      return {"AXWindow", "AXStandardWindow", nullptr};
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
      return {"AXWindow", "AXDialog", nullptr};
    case ATSPI_ROLE_FILE_CHOOSER:
      return {"AXSheet", "", ax::openPanelIdentifier};
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return {"AXButton", "", nullptr};
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX:
      return {"AXCheckBox", "", nullptr};
    case ATSPI_ROLE_RADIO_BUTTON:
      return {"AXRadioButton", "", nullptr};
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_AUTOCOMPLETE:
    case ATSPI_ROLE_EDITBAR:
      return {"AXTextField", "", nullptr};
    case ATSPI_ROLE_PASSWORD_TEXT:
      return {"AXTextField", "AXSecureTextField", nullptr};
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_TERMINAL:
      return {"AXTextArea", "", nullptr};
    case ATSPI_ROLE_SPIN_BUTTON:
      return {"AXIncrementor", "", nullptr};
    case ATSPI_ROLE_COMBO_BOX:
      return {"AXComboBox", "", nullptr};
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_ACCELERATOR_LABEL:
      return {"AXStaticText", "", nullptr};
    case ATSPI_ROLE_HEADING:
      return {"AXHeading", "", nullptr};
    case ATSPI_ROLE_LINK:
      return {"AXLink", "", nullptr};
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return {"AXImage", "", nullptr};
    case ATSPI_ROLE_MENU_BAR:
      return {"AXMenuBar", "", nullptr};
    case ATSPI_ROLE_MENU:
      return {"AXMenu", "", nullptr};
    case ATSPI_ROLE_POPUP_MENU:
      return {"AXMenu", "", nullptr};
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return {"AXMenuItem", "", nullptr};
    case ATSPI_ROLE_SLIDER:
      return {"AXSlider", "", nullptr};
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return {"AXProgressIndicator", "", nullptr};
    case ATSPI_ROLE_SCROLL_BAR:
      return {"AXScrollBar", "", nullptr};
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
      return {"AXScrollArea", "", nullptr};
    case ATSPI_ROLE_SPLIT_PANE:
      return {"AXSplitGroup", "", nullptr};
    case ATSPI_ROLE_SEPARATOR:
      return {"AXSplitter", "", nullptr};
    case ATSPI_ROLE_RULER:
      return {"AXRuler", "", nullptr};
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return {"AXList", "", nullptr};
    case ATSPI_ROLE_LIST_ITEM:
      return {"AXCell", "", nullptr};
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
    case ATSPI_ROLE_TREE:
      return {"AXTable", "", nullptr};
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_TREE_ITEM:
      return {"AXRow", "", nullptr};
    case ATSPI_ROLE_TABLE_CELL:
      return {"AXCell", "", nullptr};
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
      return {"AXColumn", "", nullptr};
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return {"AXTabGroup", "", nullptr};
    case ATSPI_ROLE_PAGE_TAB:
      return {"AXRadioButton", "AXTabButton", nullptr};
    case ATSPI_ROLE_TOOL_BAR:
      return {"AXToolbar", "", nullptr};
    case ATSPI_ROLE_STATUS_BAR:
      return {"AXGroup", "", nullptr};
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
      return {"AXWebArea", "", nullptr};
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_INFO_BAR:
    case ATSPI_ROLE_HEADER:
    case ATSPI_ROLE_FOOTER:
    case ATSPI_ROLE_EMBEDDED:
      return {"AXGroup", "", nullptr};
    default:
      return {"AXUnknown", "", nullptr};
  }
}

std::shared_ptr<ScreenAccessibility> x11ScreenAccessibility(std::shared_ptr<ScreenPermissions> permissions) {
  return std::make_shared<X11Accessibility>(std::move(permissions));
}

}  // namespace zorvik::screen
