#include "screen_platform/x11/x11_pasteboard.hpp"

// The project's headers come before Xlib's, which defines Status as a macro.
#include "screen_platform/x11/x11_capture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace zorvik::screen {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long another client may take over one answer, or one INCR step.
constexpr auto kAnswerWait = 2s;
// Reading another owner's contents takes this long at the most; the types
// still to read after it give no data.
constexpr auto kReadWait = 5s;
// An outgoing INCR transfer whose requestor stopped taking steps is dropped.
constexpr auto kTransferLife = 30s;
// Data of one type kept from another owner at the most; more gives none.
constexpr std::size_t kTypeBytesMax = std::size_t(64) << 20;
// Targets that describe the selection rather than hold its data.
constexpr const char* kMetaTargets[] = {"TARGETS", "TIMESTAMP",        "MULTIPLE",       "SAVE_TARGETS",
                                        "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY"};

const char* const kUnavailable = "The pasteboard is not available.";

struct Property {
  Atom type = None;
  int format = 0;
  std::vector<std::uint8_t> bytes;  // format 8: the bytes; 32: one 32-bit value each 4
};

// One outgoing INCR transfer, waiting for its requestor to delete the
// property before the next step.
struct Transfer {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const PasteboardBytes> data;
  std::size_t offset = 0;
  Clock::time_point since;
  bool finished = false;  // the empty closing step was written
};

class X11Pasteboard final : public ScreenPasteboard, public std::enable_shared_from_this<X11Pasteboard> {
 public:
  ~X11Pasteboard() override {
    std::lock_guard guard(start_mu_);
    stop();
  }

  std::int64_t changeCount() override {
    return run<std::int64_t>(
        [this] {
          // Every change the server made before this call is counted.
          ::XSync(d_, False);
          drain();
          return count_;
        },
        [this] { return count_; });
  }

  std::vector<PasteboardOffer> items() override {
    return run<std::vector<PasteboardOffer>>([this] { return read_items(); },
                                             [] { return std::vector<PasteboardOffer>{}; });
  }

  PasteboardResult<std::int64_t> write(const std::vector<PasteboardItem>& items) override {
    return run<PasteboardResult<std::int64_t>>([this, &items] { return own(items); },
                                               [] { return std::unexpected(std::string(kUnavailable)); });
  }

  PasteboardResult<std::int64_t> writeFiles(const std::vector<std::filesystem::path>& paths) override {
    for (const auto& p : paths)
      if (!p.is_absolute()) return std::unexpected(std::string("A file location must be an absolute path."));
    const std::string uris = x11UriList(paths);
    const std::string lines = x11PathLines(paths);
    PasteboardItem item;
    item.types.push_back({"text/uri-list", PasteboardBytes(uris.begin(), uris.end())});
    item.types.push_back({"UTF8_STRING", PasteboardBytes(lines.begin(), lines.end())});
    return write({item});
  }

 private:
  // Runs `task` on the pasteboard's thread and gives its result; `none`
  // when no connection to the display can be had.
  template <class T>
  T run(std::function<T()> task, std::function<T()> none) {
    std::promise<T> done;
    auto result = done.get_future();
    std::function<void()> job = [&] { done.set_value(task()); };
    {
      std::lock_guard guard(start_mu_);
      if (!push(job) && (!start() || !push(job))) return none();
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    return result.get();
  }

  // False when no thread takes tasks any more (it ended or never started).
  bool push(const std::function<void()>& job) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable() || ended_) return false;
    tasks_.push_back(job);
    return true;
  }

  // Under start_mu_.
  bool start() {
    stop();
    auto connection = X11Connection::open("");
    if (!connection) return false;
    Display* d = (*connection)->get();
    int event = 0, error = 0;
    if (!::XFixesQueryExtension(d, &event, &error)) return false;
    int major = 0, minor = 0;
    ::XFixesQueryVersion(d, &major, &minor);
    connection_ = std::move(*connection);
    d_ = d;
    fixes_event_ = event;
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    window_ =
        ::XCreateWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &a);
    clipboard_ = atom("CLIPBOARD");
    ::XFixesSelectSelectionInput(d_, window_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    ::XSync(d_, False);
    // What happened while no connection watched is unknown: a new one counts
    // as a change, so that a count noted before never matches again.
    ++count_;
    owning_ = false;
    owned_.clear();
    transfers_.clear();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      connection_.reset();
      return false;
    }
    {
      std::lock_guard lock(mu_);
      ended_ = false;
    }
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    return true;
  }

  // Under start_mu_: ends the thread, answers what it left, drops the
  // connection (and with it the selection this process owned).
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    thread_ = {};
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    connection_.reset();
    d_ = nullptr;
  }

  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      run_tasks();
      drain();
      prune_transfers();
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLHUP | POLLERR)) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      left.swap(tasks_);
    }
    // A lost connection: what was asked meanwhile still gets its answer
    // (requests on a dead connection fail at once).
    for (auto& task : left) task();
  }

  void run_tasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  // Handles every event already read or waiting on the connection.
  void drain() {
    while (::XPending(d_) > 0) {
      XEvent e;
      ::XNextEvent(d_, &e);
      handle(e);
    }
  }

  // Handles events until `match` holds for one, or the time is up.
  bool wait_for(const std::function<bool(const XEvent&)>& match, Clock::duration limit = kAnswerWait) {
    const auto until = Clock::now() + limit;
    ::XFlush(d_);
    for (;;) {
      while (::XPending(d_) > 0) {
        XEvent e;
        ::XNextEvent(d_, &e);
        handle(e);
        if (match(e)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
      if (fd.revents & (POLLHUP | POLLERR)) return false;
    }
  }

  void handle(const XEvent& e) {
    if (e.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      if (n.selection == clipboard_) ++count_;
      return;
    }
    switch (e.type) {
      case SelectionRequest:
        answer(e.xselectionrequest);
        break;
      case SelectionClear:
        // A loss older than our latest ownership is over already.
        if (e.xselectionclear.selection == clipboard_ && e.xselectionclear.window == window_ &&
            e.xselectionclear.time >= owned_since_) {
          owning_ = false;
          owned_.clear();
        }
        break;
      case PropertyNotify:
        if (e.xproperty.state == PropertyDelete) step(e.xproperty.window, e.xproperty.atom);
        break;
      default:
        break;
    }
  }

  Atom atom(const std::string& name) { return ::XInternAtom(d_, name.c_str(), False); }

  std::string atom_name(Atom a) {
    X11ErrorTrap trap(d_);
    char* text = ::XGetAtomName(d_, a);
    if (text == nullptr) return {};
    std::string out = text;
    ::XFree(text);
    return out;
  }

  // The largest property one request can carry, with room for the header.
  std::size_t chunk_limit() {
    long units = ::XExtendedMaxRequestSize(d_);
    if (units == 0) units = ::XMaxRequestSize(d_);
    return std::min<std::size_t>(static_cast<std::size_t>(units) * 4 - 100, std::size_t(256) << 10);
  }

  // A server time for ownership: the time of a property change of our own.
  Time server_time() {
    const Atom stamp = atom("ZORVIK_PASTEBOARD_TIME");
    const unsigned char none = 0;
    ::XChangeProperty(d_, window_, stamp, XA_STRING, 8, PropModeAppend, &none, 0);
    Time at = CurrentTime;
    wait_for([&](const XEvent& e) {
      if (e.type != PropertyNotify || e.xproperty.window != window_ || e.xproperty.atom != stamp) return false;
      at = e.xproperty.time;
      return true;
    });
    return at;
  }

  PasteboardResult<std::int64_t> own(const std::vector<PasteboardItem>& items) {
    std::vector<std::pair<std::string, std::shared_ptr<const PasteboardBytes>>> offered;
    for (const PasteboardItem& item : items)
      for (const auto& [type, data] : item.types) {
        if (type.empty()) continue;
        const bool meta = std::ranges::any_of(kMetaTargets, [&](const char* m) { return type == m; });
        const bool seen = std::ranges::any_of(offered, [&](const auto& o) { return o.first == type; });
        if (!meta && !seen) offered.push_back({type, std::make_shared<const PasteboardBytes>(data)});
      }
    const Time at = server_time();
    if (at == CurrentTime) return std::unexpected(std::string(kUnavailable));
    // Nothing to offer clears the selection: no owner at all.
    const Window owner = offered.empty() ? None : window_;
    X11ErrorTrap trap(d_);
    ::XSetSelectionOwner(d_, clipboard_, owner, at);
    if (::XGetSelectionOwner(d_, clipboard_) != owner || trap.sync())
      return std::unexpected(std::string("The pasteboard could not be written."));
    owning_ = owner != None;
    owned_ = std::move(offered);
    owned_since_ = at;
    // Our own change counted before the count is given out.
    wait_for([&](const XEvent& e) {
      if (e.type != fixes_event_ + XFixesSelectionNotify) return false;
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      return n.selection == clipboard_ && n.owner == owner && n.selection_timestamp == at;
    });
    return count_;
  }

  void answer(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d_;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // A requestor that names no property (an old client) gets the target.
    const Atom property = r.property != None ? r.property : r.target;
    reply.xselection.property = None;
    X11ErrorTrap trap(d_);
    if (owning_ && r.selection == clipboard_ && r.owner == window_ &&
        (r.time == CurrentTime || r.time >= owned_since_)) {
      const std::string target = atom_name(r.target);
      if (target == "TARGETS") {
        std::vector<Atom> atoms{atom("TARGETS"), atom("TIMESTAMP")};
        for (const auto& o : owned_) atoms.push_back(atom(o.first));
        ::XChangeProperty(d_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.xselection.property = property;
      } else if (target == "TIMESTAMP") {
        const long at = static_cast<long>(owned_since_);
        ::XChangeProperty(d_, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&at), 1);
        reply.xselection.property = property;
      } else if (auto it = std::ranges::find_if(owned_, [&](const auto& o) { return o.first == target; });
                 it != owned_.end()) {
        send(r.requestor, property, r.target, it->second);
        reply.xselection.property = property;
      }
    }
    ::XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    ::XFlush(d_);
  }

  // The data at once, or in INCR steps when one request cannot carry it.
  void send(Window requestor, Atom property, Atom type, const std::shared_ptr<const PasteboardBytes>& data) {
    if (data->size() <= chunk_limit()) {
      ::XChangeProperty(d_, requestor, property, type, 8, PropModeReplace, data->data(),
                        static_cast<int>(data->size()));
      return;
    }
    ::XSelectInput(d_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data->size());
    ::XChangeProperty(d_, requestor, property, atom("INCR"), 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    transfers_.push_back({requestor, property, type, data, 0, Clock::now(), false});
  }

  // The requestor took the last step of a transfer: the next one, or the
  // empty closing one.
  void step(Window window, Atom property) {
    auto it = std::ranges::find_if(transfers_,
                                   [&](const Transfer& t) { return t.requestor == window && t.property == property; });
    if (it == transfers_.end()) return;
    X11ErrorTrap trap(d_);
    if (it->finished) {
      ::XSelectInput(d_, window, NoEventMask);
      transfers_.erase(it);
      return;
    }
    const std::size_t n = std::min(chunk_limit(), it->data->size() - it->offset);
    ::XChangeProperty(d_, window, property, it->type, 8, PropModeReplace, it->data->data() + it->offset,
                      static_cast<int>(n));
    it->offset += n;
    it->since = Clock::now();
    if (n == 0) it->finished = true;
    ::XFlush(d_);
  }

  void prune_transfers() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.since > kTransferLife; });
  }

  // The property of our window, deleted once read; none when it is missing.
  std::optional<Property> take_property(Atom property) {
    X11ErrorTrap trap(d_);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (::XGetWindowProperty(d_, window_, property, 0, static_cast<long>(kTypeBytesMax / 4), True, AnyPropertyType,
                             &type, &format, &count, &after, &data) != Success) {
      return std::nullopt;
    }
    Property out{type, format, {}};
    if (data != nullptr) {
      if (format == 8) {
        out.bytes.assign(data, data + count);
      } else if (format == 32) {
        // Xlib hands 32-bit items as longs.
        const auto* longs = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < count; ++i) {
          const auto v = static_cast<std::uint32_t>(longs[i]);
          const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(&v);
          out.bytes.insert(out.bytes.end(), b, b + 4);
        }
      }
      ::XFree(data);
    }
    if (type == None) return std::nullopt;
    // More than is kept: no data of this type at all.
    if (after > 0) {
      out.bytes.clear();
      out.format = 0;
    }
    return out;
  }

  // One target of the current owner: its data (format 8) or none.
  std::optional<Property> convert(Atom target) {
    const Atom property = atom("ZORVIK_PASTEBOARD");
    ::XDeleteProperty(d_, window_, property);
    ::XConvertSelection(d_, clipboard_, target, property, window_, CurrentTime);
    Atom got = None;
    const bool answered = wait_for([&](const XEvent& e) {
      if (e.type != SelectionNotify || e.xselection.requestor != window_ || e.xselection.selection != clipboard_ ||
          e.xselection.target != target)
        return false;
      got = e.xselection.property;
      return true;
    });
    if (!answered || got == None) return std::nullopt;
    auto first = take_property(got);
    if (!first) return std::nullopt;
    if (first->type != atom("INCR")) return first;
    // INCR: the owner writes steps after each deletion, an empty one last.
    Property whole{None, 8, {}};
    bool overflow = false;
    for (;;) {
      const bool more = wait_for([&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == got &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!more) return std::nullopt;
      auto part = take_property(got);
      if (!part) return std::nullopt;
      if (part->bytes.empty()) break;
      whole.type = part->type;
      whole.format = part->format;
      if (whole.bytes.size() + part->bytes.size() > kTypeBytesMax) overflow = true;
      if (!overflow) whole.bytes.insert(whole.bytes.end(), part->bytes.begin(), part->bytes.end());
    }
    if (overflow) return std::nullopt;
    return whole;
  }

  std::vector<PasteboardOffer> read_items() {
    // The server's word on the owner, not a loss still waiting in the queue.
    const Window owner = ::XGetSelectionOwner(d_, clipboard_);
    if (owner == None) return {};
    if (owner == window_ && owning_) {
      PasteboardOffer offer;
      for (const auto& [type, data] : owned_) offer.types.push_back({type, *data});
      return {offer};
    }
    auto targets = convert(atom("TARGETS"));
    if (!targets || targets->format != 32) return {};
    PasteboardOffer offer;
    std::set<std::string> seen;
    const auto until = Clock::now() + kReadWait;
    for (std::size_t i = 0; i + 4 <= targets->bytes.size(); i += 4) {
      std::uint32_t value = 0;
      std::memcpy(&value, targets->bytes.data() + i, 4);
      const Atom target = value;
      const std::string name = atom_name(target);
      if (name.empty() || std::ranges::any_of(kMetaTargets, [&](const char* m) { return name == m; })) continue;
      if (!seen.insert(name).second) continue;
      auto data = Clock::now() < until ? convert(target) : std::nullopt;
      if (data && data->format == 8)
        offer.types.push_back({name, std::move(data->bytes)});
      else
        offer.types.push_back({name, std::nullopt});
    }
    return {offer};
  }

  std::mutex start_mu_;
  std::unique_ptr<X11Connection> connection_;
  std::jthread thread_;
  int wake_ = -1;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool ended_ = false;

  // The pasteboard thread's own state.
  Display* d_ = nullptr;
  int fixes_event_ = 0;
  Window window_ = None;
  Atom clipboard_ = None;
  std::int64_t count_ = 0;
  bool owning_ = false;
  Time owned_since_ = CurrentTime;
  std::vector<std::pair<std::string, std::shared_ptr<const PasteboardBytes>>> owned_;
  std::vector<Transfer> transfers_;
};

}  // namespace

std::string x11UriList(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += pasteboardFileURL(p) + "\r\n";
  return out;
}

std::string x11PathLines(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += '\n';
    out += p.string();
  }
  return out;
}

std::shared_ptr<ScreenPasteboard> x11ScreenPasteboard() {
  return std::make_shared<X11Pasteboard>();
}

}  // namespace zorvik::screen
