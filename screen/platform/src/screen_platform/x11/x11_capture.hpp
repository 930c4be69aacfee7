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
class X11DamageTracker;
struct X11Cursor;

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
  // An area of the root window copied into `out` (rows `out_stride` bytes
  // apart, at least area.width × 4), every alpha 255. Through the segment
  // of the last grab_area when it is large enough, so that small areas
  // cost no segment of their own.
  Result<void> grab_area_into(X11Rect area, std::uint8_t* out, std::size_t out_stride);
  // Whether the last grab went through the shared-memory segment.
  bool used_shm() const { return used_shm_; }
  // Grabs go through XGetImage from now on (as without MIT-SHM).
  void disable_shm() { shm_allowed_ = false; }

 private:
  friend class X11DamageTracker;
  struct Image;
  // `opaque`: the alpha pass over the image; a caller that copies the
  // pixels sets the alpha in its copy instead.
  Result<X11PictureView> grab(unsigned long drawable, void* visual, int depth, X11Rect area, bool opaque = true);
  Result<X11PictureView> grab_root(X11Rect area, bool opaque);
  // Whether grab_area_into takes `area` through the segment's scratch room.
  bool scratch_fits(X11Rect area) const;

  XDisplay* display_;
  bool shm_allowed_ = true;
  bool used_shm_ = false;
  // New segments get scratch room behind their image (for a tracker).
  bool scratch_ = false;
  std::unique_ptr<Image> image_;
  std::vector<XWindowId> redirected_;
};

// A picture of a root-window area kept current from what XDamage reports
// changed, so that a still screen costs next to nothing per frame. Without
// the extension every update grabs the whole area. Use it from its
// connection's thread only.
class X11DamageTracker {
 public:
  // Grabs through `grabber`, which it then owns the image of: the picture
  // may be kept in the grabber's segment.
  X11DamageTracker(XDisplay* display, X11Grabber& grabber);
  ~X11DamageTracker();
  X11DamageTracker(const X11DamageTracker&) = delete;
  X11DamageTracker& operator=(const X11DamageTracker&) = delete;

  // The area's picture, packed, with the pointer drawn in when `cursor` is
  // given: what changed since the last update is grabbed again (all of it
  // at first and when the area moved or changed size), and the pixels the
  // pointer covered last time are put back first.
  Result<X11PictureView> update(X11Rect area, const X11Cursor* cursor);
  bool uses_damage() const { return damage_ != 0; }

 private:
  Result<void> regrab(X11Rect part);

  XDisplay* display_;
  X11Grabber& grabber_;
  unsigned long damage_ = 0;
  unsigned long region_ = 0;
  X11Rect area_;
  bool current_ = false;
  // The picture: in the grabber's segment, or in picture_ without one.
  bool in_segment_ = false;
  std::uint8_t* pixels_ = nullptr;
  std::size_t stride_ = 0;
  std::vector<std::uint8_t> picture_;
  // What the pointer covered, relative to the area.
  X11Rect under_;
  std::vector<std::uint8_t> under_pixels_;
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

// The part of `part` (relative to the top-left of `area`) that lies inside
// `area`, relative to it too; none when they do not meet.
std::optional<X11Rect> cropped_to(X11Rect area, X11Rect part);

// The current pointer image; none when XFixes is missing or gives none.
std::optional<X11Cursor> current_cursor(XDisplay* display);

// Draws `cursor` over a picture of the root-window area `area` ("over"
// with premultiplied alpha); the parts outside the picture are left out.
void draw_cursor(const X11Cursor& cursor, X11Rect area, X11PictureView picture);

}  // namespace zorvik::screen
