#pragma once
// Pixels from the X server: an owned connection, a scoped trap for X errors
// (Xlib's default handler would end the process), the grab of a root-window
// area through MIT-SHM (XGetImage where the extension is missing or the
// segment cannot be attached), a window's own pixels through XComposite's
// off-screen pixmap, and the pointer drawn in from XFixes. Pictures are
// BGRA with every alpha 255, one pixel per point.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

struct _XDisplay;

namespace zorvik::screen {

using XDisplay = ::_XDisplay;
using XWindowId = unsigned long;

struct X11Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const X11Rect&) const = default;
};

// Packed BGRA rows, top first: width × height × 4 bytes.
struct X11Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
};

// BGRA rows `stride` bytes apart (at least width × 4), valid until the
// grabber that gave it grabs again or ends.
struct X11PictureView {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  std::uint8_t* data = nullptr;

  X11Picture packed() const;
};

// How an X image lays out its pixels. Only one layout is read: 32 bits
// per pixel, least significant byte first, red, green and blue in bytes 2,
// 1 and 0 (the 24-bit TrueColor visual); any other is refused, never misread.
struct X11ImageLayout {
  int bits_per_pixel = 0;
  bool lsb_first = false;
  unsigned long red_mask = 0;
  unsigned long green_mask = 0;
  unsigned long blue_mask = 0;
};
Result<void> check_bgra_layout(const X11ImageLayout& layout);

// An open connection to an X display, closed with the object.
class X11Connection {
 public:
  // `display` as in DISPLAY; empty takes DISPLAY itself.
  static Result<std::unique_ptr<X11Connection>> open(const std::string& display);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  XDisplay* get() const { return display_; }

 private:
  explicit X11Connection(XDisplay* display) : display_(display) {}
  XDisplay* display_;
};

// While it lives, X errors of requests made on this thread are recorded
// here instead of reaching Xlib's handler. Traps nest; each connection is
// used from one thread only, so errors arrive on the thread that made them.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(XDisplay* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits until the server handled every request made so far and gives the
  // first error since the trap was made, as text.
  std::optional<std::string> sync();
  // The first error received so far, without a round trip.
  const std::optional<std::string>& first() const { return first_; }

  // The innermost trap of this thread, and how the error handler reaches it.
  static X11ErrorTrap* current();
  void note(std::string error);

 private:
  XDisplay* display_;
  X11ErrorTrap* outer_;
  std::optional<std::string> first_;
};

// The grabs of one connection; it keeps its shared-memory image between
// grabs of the same size. Use it from the connection's thread only.
class X11Grabber {
 public:
  explicit X11Grabber(XDisplay* display);
  ~X11Grabber();
  X11Grabber(const X11Grabber&) = delete;
  X11Grabber& operator=(const X11Grabber&) = delete;

  // An area of the root window (inside the screen).
  Result<X11PictureView> grab_area(X11Rect area);
  // A top-level window's own content, also while covered; an error when the
  // window is not mapped or no longer exists. `frame` gets its rectangle in
  // root coordinates.
  Result<X11PictureView> grab_window(XWindowId window, X11Rect* frame = nullptr);
  // Whether the last grab went through the shared-memory segment.
  bool used_shm() const { return used_shm_; }
  // Grabs go through XGetImage from now on (as without MIT-SHM).
  void disable_shm() { shm_allowed_ = false; }

 private:
  struct Image;
  Result<X11PictureView> grab(unsigned long drawable, void* visual, int depth, X11Rect area);

  XDisplay* display_;
  bool shm_allowed_ = true;
  bool used_shm_ = false;
  std::unique_ptr<Image> image_;
  std::vector<XWindowId> redirected_;
};

// The pointer's image, premultiplied ARGB in the low 32 bits of each entry
// (as XFixes gives it), with its hot spot at (x, y) in root coordinates.
struct X11Cursor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int xhot = 0;
  int yhot = 0;
  std::vector<unsigned long> pixels;
};

// The current pointer image; none when XFixes is missing or gives none.
std::optional<X11Cursor> current_cursor(XDisplay* display);

// Draws `cursor` over a picture of the root-window area `area` ("over"
// with premultiplied alpha); the parts outside the picture are left out.
void draw_cursor(const X11Cursor& cursor, X11Rect area, X11PictureView picture);

}  // namespace zorvik::screen
