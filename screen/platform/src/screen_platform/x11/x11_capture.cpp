#include "screen_platform/x11/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <bit>
#include <cstring>
#include <mutex>

#include "common/fs.hpp"
#include "support/active_displays.hpp"

namespace zorvik::screen {

namespace {

thread_local X11ErrorTrap* innermost_trap = nullptr;

int trap_error(Display* display, XErrorEvent* event) {
  X11ErrorTrap* trap = X11ErrorTrap::current();
  if (trap == nullptr) return 0;  // an error nobody waits for is dropped, never fatal
  char text[160] = {};
  ::XGetErrorText(display, event->error_code, text, sizeof text);
  trap->note(fmt::format("{} (request {}.{}, resource 0x{:x})", text, static_cast<int>(event->request_code),
                         static_cast<int>(event->minor_code), event->resourceid));
  return 0;
}

// A lost connection: Xlib's handlers print and exit; these stay quiet and
// return, and the connection then fails every request.
int quiet_io_error(Display*) {
  return 0;
}
void stay_alive(Display*, void*) {}

// Whether the server answered every request made so far (the last one had
// a reply, or a sync came after it): then no error can still be on its way.
bool settled(Display* d) {
  return LastKnownRequestProcessed(d) + 1 == NextRequest(d);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::XSetErrorHandler(trap_error);
    ::XSetIOErrorHandler(quiet_io_error);
  });
}

Result<void> check_format(const XImage* image, int width, int height) {
  ZV_TRY(check_bgra_layout({image->bits_per_pixel, image->byte_order == LSBFirst, image->red_mask, image->green_mask,
                            image->blue_mask}));
  if (image->width != width || image->height != height || image->bytes_per_line < 0 ||
      static_cast<std::size_t>(image->bytes_per_line) < static_cast<std::size_t>(width) * 4)
    return fail(fmt::format("the X server gave a {}x{} image of {} bytes per row for a {}x{} area", image->width,
                            image->height, image->bytes_per_line, width, height));
  return {};
}

// Rows of `width` pixels copied with every alpha set to 255 (the padding
// byte of a 24-bit visual carries nothing); `from` may be `to`.
void copy_opaque(const std::uint8_t* from, std::size_t from_stride, std::uint8_t* to, std::size_t to_stride, int width,
                 int height) {
  const std::uint32_t alpha = std::endian::native == std::endian::little ? 0xff000000u : 0xffu;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* src = from + static_cast<std::size_t>(row) * from_stride;
    std::uint8_t* dst = to + static_cast<std::size_t>(row) * to_stride;
    int i = 0;
#ifdef __SSE2__
    const __m128i mask = _mm_set1_epi32(static_cast<int>(alpha));
    for (; i + 4 <= width; i += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4),
                       _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4)), mask));
#endif
    for (; i < width; ++i) {
      std::uint32_t v;
      std::memcpy(&v, src + i * 4, 4);
      v |= alpha;
      std::memcpy(dst + i * 4, &v, 4);
    }
  }
}

}  // namespace

Result<void> check_bgra_layout(const X11ImageLayout& layout) {
  if (layout.bits_per_pixel != 32 || !layout.lsb_first || layout.red_mask != 0xff0000 || layout.green_mask != 0xff00 ||
      layout.blue_mask != 0xff)
    return fail(fmt::format("the X server's pixel format is not BGRA ({} bits per pixel, {} byte order, masks "
                            "{:#x}/{:#x}/{:#x})",
                            layout.bits_per_pixel, layout.lsb_first ? "LSB" : "MSB", layout.red_mask,
                            layout.green_mask, layout.blue_mask));
  return {};
}

std::optional<X11Rect> cropped_to(X11Rect area, X11Rect part) {
  const int x0 = std::max(0, part.x), y0 = std::max(0, part.y);
  const int x1 = std::min(area.width, part.x + part.width), y1 = std::min(area.height, part.y + part.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return X11Rect{x0, y0, x1 - x0, y1 - y0};
}

X11Picture X11PictureView::packed() const {
  X11Picture out{width, height, {}};
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  out.bytes.resize(row * static_cast<std::size_t>(height));
  for (int i = 0; i < height; ++i)
    std::memcpy(out.bytes.data() + static_cast<std::size_t>(i) * row, data + static_cast<std::size_t>(i) * stride,
                row);
  return out;
}

Result<std::unique_ptr<X11Connection>> X11Connection::open(const std::string& display) {
  install_handlers();
  const std::string name = display.empty() ? env_nonempty("DISPLAY").value_or("") : display;
  if (name.empty()) return fail("no X display is named (DISPLAY is not set)");
  // A display over the network could keep a capture thread waiting on it.
  if (!lumbra::localDisplayName(name)) return fail(fmt::format("the X display {} is not a local one", name));
  Display* d = ::XOpenDisplay(name.c_str());
  if (d == nullptr) return fail(fmt::format("cannot open the X display {}", name));
  ::XSetIOErrorExitHandler(d, stay_alive, nullptr);
  return std::unique_ptr<X11Connection>(new X11Connection(d));
}

X11Connection::~X11Connection() {
  ::XCloseDisplay(display_);
}

X11ErrorTrap::X11ErrorTrap(XDisplay* display) : display_(display), outer_(innermost_trap) {
  install_handlers();
  // Errors of requests made before the trap belong to whoever made them.
  if (!settled(display_)) ::XSync(display_, False);
  first_.reset();
  innermost_trap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
  if (!settled(display_)) ::XSync(display_, False);
  innermost_trap = outer_;
  // An error of the inner trap's requests is the outer one's too.
  if (outer_ != nullptr && first_ && !outer_->first_) outer_->first_ = first_;
}

X11ErrorTrap* X11ErrorTrap::current() {
  return innermost_trap;
}

void X11ErrorTrap::note(std::string error) {
  if (!first_) first_ = std::move(error);
}

std::optional<std::string> X11ErrorTrap::sync() {
  if (!settled(display_)) ::XSync(display_, False);
  return first_;
}

struct X11Grabber::Image {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  Visual* visual = nullptr;
  int depth = 0;
  // Where in the segment smaller areas land, and how many bytes they have.
  std::size_t scratch_offset = 0;
  std::size_t scratch_size = 0;

  ~Image() {
    if (image == nullptr) return;
    if (attached) {
      ::XShmDetach(display, &shm);
      ::XSync(display, False);
    }
    if (shm.shmaddr != nullptr) {
      image->data = nullptr;  // the segment is not Xlib's to free
      ::shmdt(shm.shmaddr);
    }
    XDestroyImage(image);
  }
};

X11Grabber::X11Grabber(XDisplay* display) : display_(display) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!::XShmQueryVersion(display_, &major, &minor, &pixmaps)) shm_allowed_ = false;
}

X11Grabber::~X11Grabber() {
  image_.reset();
}

Result<X11PictureView> X11Grabber::grab_area(X11Rect area) {
  return grab_root(area, true);
}

Result<X11PictureView> X11Grabber::grab_root(X11Rect area, bool opaque) {
  const int screen = DefaultScreen(display_);
  if (area.width < 1 || area.height < 1 || area.x < 0 || area.y < 0 ||
      area.x + area.width > DisplayWidth(display_, screen) || area.y + area.height > DisplayHeight(display_, screen))
    return fail(fmt::format("the area {}x{}+{}+{} is not inside the screen", area.width, area.height, area.x, area.y));
  return grab(RootWindow(display_, screen), DefaultVisual(display_, screen), DefaultDepth(display_, screen), area,
              opaque);
}

Result<X11PictureView> X11Grabber::grab_window(XWindowId window, X11Rect* frame) {
  X11ErrorTrap trap(display_);
  XWindowAttributes attributes{};
  if (!::XGetWindowAttributes(display_, window, &attributes) || trap.sync())
    return fail(fmt::format("the window {} no longer exists", window));
  if (attributes.map_state != IsViewable) return fail(fmt::format("the window {} is not on screen", window));
  int event = 0, error = 0, major = 0, minor = 2;
  if (!::XCompositeQueryExtension(display_, &event, &error) || !::XCompositeQueryVersion(display_, &major, &minor) ||
      (major == 0 && minor < 2))
    return fail("the X server has no XComposite 0.2");
  if (std::ranges::find(redirected_, window) == redirected_.end()) {
    // The server keeps the window's pixels in a pixmap of its own, also
    // where other windows cover it, until this connection ends.
    ::XCompositeRedirectWindow(display_, window, CompositeRedirectAutomatic);
    if (auto e = trap.sync()) return fail(fmt::format("cannot redirect the window {}: {}", window, *e));
    redirected_.push_back(window);
  }
  const Pixmap pixmap = ::XCompositeNameWindowPixmap(display_, window);
  if (auto e = trap.sync()) return fail(fmt::format("the window {} is not on screen: {}", window, *e));
  // The pixmap holds the border too.
  auto view = grab(pixmap, attributes.visual, attributes.depth,
                   {attributes.border_width, attributes.border_width, attributes.width, attributes.height});
  ::XFreePixmap(display_, pixmap);
  if (!view) return fail(std::move(view.error()).context(fmt::format("grab the window {}", window)));
  if (frame != nullptr) {
    int x = 0, y = 0;
    Window child = 0;
    ::XTranslateCoordinates(display_, window, attributes.root, 0, 0, &x, &y, &child);
    if (trap.sync()) return fail(fmt::format("the window {} no longer exists", window));
    *frame = {x, y, attributes.width, attributes.height};
  }
  return view;
}

Result<X11PictureView> X11Grabber::grab(unsigned long drawable, void* visual_ptr, int depth, X11Rect area,
                                        bool opaque) {
  auto* visual = static_cast<Visual*>(visual_ptr);
  used_shm_ = false;
  if (shm_allowed_) {
    if (!image_ || !image_->attached || image_->visual != visual || image_->depth != depth ||
        image_->image->width != area.width || image_->image->height != area.height ||
        (scratch_ && image_->scratch_offset == 0)) {
      image_.reset();
      auto made = std::make_unique<Image>();
      made->display = display_;
      made->visual = visual;
      made->depth = depth;
      made->image = ::XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &made->shm,
                                      static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
      if (made->image == nullptr) return fail("cannot make a shared-memory image");
      ZV_TRY(check_format(made->image, area.width, area.height));
      const std::size_t size = static_cast<std::size_t>(made->image->bytes_per_line) * made->image->height;
      // With room behind the image for the smaller areas of a tracker, so
      // that they never overwrite the picture it keeps there.
      made->scratch_offset = scratch_ ? size : 0;
      made->scratch_size = size;
      made->shm.shmid = ::shmget(IPC_PRIVATE, scratch_ ? 2 * size : size, IPC_CREAT | 0600);
      if (made->shm.shmid >= 0) {
        void* at = ::shmat(made->shm.shmid, nullptr, 0);
        if (at != reinterpret_cast<void*>(-1)) {
          made->shm.shmaddr = static_cast<char*>(at);
          made->image->data = made->shm.shmaddr;
          made->shm.readOnly = False;
          X11ErrorTrap trap(display_);
          made->attached = ::XShmAttach(display_, &made->shm) && !trap.sync();
        }
        // Gone once both sides detached.
        ::shmctl(made->shm.shmid, IPC_RMID, nullptr);
      }
      if (made->attached) {
        image_ = std::move(made);
      } else {
        // A server that cannot reach the segment (another host, a stricter
        // policy): plain requests from now on.
        shm_allowed_ = false;
      }
    }
    if (image_) {
      X11ErrorTrap trap(display_);
      const bool got = ::XShmGetImage(display_, drawable, image_->image, area.x, area.y, AllPlanes);
      if (auto e = trap.sync(); e || !got) return fail("the X server refused the grab: " + e.value_or("no image"));
      used_shm_ = true;
    }
  }
  if (!used_shm_) {
    image_.reset();
    X11ErrorTrap trap(display_);
    XImage* got = ::XGetImage(display_, drawable, area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    auto e = trap.sync();
    if (got == nullptr || e) {
      if (got != nullptr) XDestroyImage(got);
      return fail("the X server refused the grab: " + e.value_or("no image"));
    }
    image_ = std::make_unique<Image>();
    image_->display = display_;
    image_->image = got;
    // A pixmap has no visual of its own: its pixels are laid out as the
    // window's visual says.
    if (got->red_mask == 0 && got->green_mask == 0 && got->blue_mask == 0 && visual != nullptr) {
      got->red_mask = visual->red_mask;
      got->green_mask = visual->green_mask;
      got->blue_mask = visual->blue_mask;
    }
    ZV_TRY(check_format(got, area.width, area.height));
  }
  XImage* image = image_->image;
  const std::size_t stride = static_cast<std::size_t>(image->bytes_per_line);
  auto* data = reinterpret_cast<std::uint8_t*>(image->data);
  if (opaque) copy_opaque(data, stride, data, stride, area.width, area.height);
  return X11PictureView{area.width, area.height, stride, data};
}

bool X11Grabber::scratch_fits(X11Rect area) const {
  const int screen = DefaultScreen(display_);
  return shm_allowed_ && image_ && image_->attached && image_->visual == DefaultVisual(display_, screen) &&
         image_->depth == DefaultDepth(display_, screen) &&
         image_->scratch_size >= static_cast<std::size_t>(area.width) * 4 * static_cast<std::size_t>(area.height);
}

Result<void> X11Grabber::grab_area_into(X11Rect area, std::uint8_t* out, std::size_t out_stride) {
  const int screen = DefaultScreen(display_);
  if (out_stride < static_cast<std::size_t>(area.width) * 4) return fail("the rows given are too short for the area");
  Visual* visual = DefaultVisual(display_, screen);
  const int depth = DefaultDepth(display_, screen);
  if (!scratch_fits(area)) {
    const auto view = ZV_TRY(grab_root(area, false));
    copy_opaque(view.data, view.stride, out, out_stride, area.width, area.height);
    return {};
  }
  // A second image header over the segment's scratch room: the server
  // writes the area's rows there, packed at its own width.
  XImage* part = ::XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap,
                                   image_->shm.shmaddr + image_->scratch_offset, &image_->shm, static_cast<unsigned>(area.width),
                                   static_cast<unsigned>(area.height));
  if (part == nullptr) return fail("cannot make a shared-memory image");
  if (area.x < 0 || area.y < 0 || area.x + area.width > DisplayWidth(display_, screen) ||
      area.y + area.height > DisplayHeight(display_, screen)) {
    part->data = nullptr;
    XDestroyImage(part);
    return fail(fmt::format("the area {}x{}+{}+{} is not inside the screen", area.width, area.height, area.x, area.y));
  }
  auto release = [&] {
    part->data = nullptr;
    XDestroyImage(part);
  };
  if (auto checked = check_format(part, area.width, area.height); !checked) {
    release();
    return checked;
  }
  X11ErrorTrap trap(display_);
  const bool got = ::XShmGetImage(display_, RootWindow(display_, screen), part, area.x, area.y, AllPlanes);
  if (auto e = trap.sync(); e || !got) {
    release();
    return fail("the X server refused the grab: " + e.value_or("no image"));
  }
  copy_opaque(reinterpret_cast<const std::uint8_t*>(part->data), static_cast<std::size_t>(part->bytes_per_line), out,
              out_stride, area.width, area.height);
  release();
  used_shm_ = true;
  return {};
}

X11DamageTracker::X11DamageTracker(XDisplay* display, X11Grabber& grabber) : display_(display), grabber_(grabber) {
  grabber_.scratch_ = true;
  int event = 0, error = 0, fixes_event = 0, fixes_error = 0;
  if (!::XDamageQueryExtension(display_, &event, &error) ||
      !::XFixesQueryExtension(display_, &fixes_event, &fixes_error))
    return;
  X11ErrorTrap trap(display_);
  const Damage damage = ::XDamageCreate(display_, DefaultRootWindow(display_), XDamageReportNonEmpty);
  const XserverRegion region = ::XFixesCreateRegion(display_, nullptr, 0);
  if (trap.sync()) return;
  damage_ = damage;
  region_ = region;
}

X11DamageTracker::~X11DamageTracker() {
  if (damage_ == 0) return;
  X11ErrorTrap trap(display_);
  ::XDamageDestroy(display_, damage_);
  ::XFixesDestroyRegion(display_, region_);
}

Result<void> X11DamageTracker::regrab(X11Rect part) {
  std::uint8_t* at = pixels_ + static_cast<std::size_t>(part.y) * stride_ + static_cast<std::size_t>(part.x) * 4;
  return grabber_.grab_area_into({area_.x + part.x, area_.y + part.y, part.width, part.height}, at, stride_);
}

Result<X11PictureView> X11DamageTracker::update(X11Rect area, const X11Cursor* cursor) {
  std::vector<X11Rect> changed;
  bool everything = !current_ || damage_ == 0 || area != area_;
  if (damage_ != 0) {
    X11ErrorTrap trap(display_);
    // Moves what changed into the region and starts over with nothing.
    ::XDamageSubtract(display_, damage_, None, region_);
    int n = 0;
    XRectangle bounds{};
    XRectangle* rects = ::XFixesFetchRegionAndBounds(display_, region_, &n, &bounds);
    if (trap.sync()) everything = true;
    // Many small parts cost more requests than their box.
    const bool boxed = n > 16;
    for (int i = 0; rects != nullptr && i < (boxed ? 1 : n); ++i) {
      const XRectangle& r = boxed ? bounds : rects[i];
      if (auto part = cropped_to(area, {r.x - area.x, r.y - area.y, r.width, r.height})) changed.push_back(*part);
    }
    if (rects != nullptr) ::XFree(rects);
    // The notifications say nothing the region does not.
    while (::XPending(display_) > 0) {
      XEvent e;
      ::XNextEvent(display_, &e);
    }
  }
  // A picture kept in the segment stays there only while the segment's
  // scratch room takes what changed; when most of it changed, one grab of
  // the whole straight into the picture costs least.
  std::int64_t changed_pixels = 0;
  for (const X11Rect& part : changed) {
    changed_pixels += static_cast<std::int64_t>(part.width) * part.height;
    if (in_segment_ && !grabber_.scratch_fits(part)) everything = true;
  }
  if (in_segment_ && changed_pixels * 2 >= static_cast<std::int64_t>(area.width) * area.height) everything = true;
  if (everything) {
    area_ = area;
    current_ = false;
    under_pixels_.clear();
    const auto view = ZV_TRY(grabber_.grab_root(area, true));
    in_segment_ = grabber_.used_shm() && grabber_.scratch_fits(area);
    if (in_segment_) {
      // The picture is the grabbed image itself, made opaque in place.
      pixels_ = view.data;
      stride_ = view.stride;
    } else {
      // Without the segment the next grab replaces the image: a copy.
      stride_ = static_cast<std::size_t>(area.width) * 4;
      picture_.resize(stride_ * static_cast<std::size_t>(area.height));
      copy_opaque(view.data, view.stride, picture_.data(), stride_, area.width, area.height);
      pixels_ = picture_.data();
    }
    current_ = true;
  } else {
    // The pixels under last time's pointer come back before anything else.
    if (!under_pixels_.empty())
      for (int r = 0; r < under_.height; ++r)
        std::memcpy(pixels_ + static_cast<std::size_t>(under_.y + r) * stride_ + under_.x * 4,
                    under_pixels_.data() + static_cast<std::size_t>(r) * under_.width * 4,
                    static_cast<std::size_t>(under_.width) * 4);
    under_pixels_.clear();
    for (const X11Rect& part : changed) {
      if (auto grabbed = regrab(part); !grabbed) {
        current_ = false;
        return fail(std::move(grabbed.error()));
      }
    }
  }
  X11PictureView view{area.width, area.height, stride_, pixels_};
  if (cursor != nullptr) {
    if (auto under = cropped_to(area, {cursor->x - cursor->xhot - area.x, cursor->y - cursor->yhot - area.y,
                                       cursor->width, cursor->height})) {
      under_ = *under;
      under_pixels_.resize(static_cast<std::size_t>(under_.width) * under_.height * 4);
      for (int r = 0; r < under_.height; ++r)
        std::memcpy(under_pixels_.data() + static_cast<std::size_t>(r) * under_.width * 4,
                    pixels_ + static_cast<std::size_t>(under_.y + r) * stride_ + under_.x * 4,
                    static_cast<std::size_t>(under_.width) * 4);
      draw_cursor(*cursor, area, view);
    }
  }
  return view;
}

std::optional<X11Cursor> current_cursor(XDisplay* display) {
  int event = 0, error = 0;
  if (!::XFixesQueryExtension(display, &event, &error)) return std::nullopt;
  X11ErrorTrap trap(display);
  XFixesCursorImage* image = ::XFixesGetCursorImage(display);
  if (image == nullptr || trap.sync()) {
    if (image != nullptr) ::XFree(image);
    return std::nullopt;
  }
  X11Cursor cursor{image->x, image->y, image->width, image->height, image->xhot, image->yhot, {}};
  cursor.pixels.assign(image->pixels, image->pixels + static_cast<std::size_t>(image->width) * image->height);
  ::XFree(image);
  return cursor;
}

void draw_cursor(const X11Cursor& cursor, X11Rect area, X11PictureView picture) {
  const int left = cursor.x - cursor.xhot - area.x;
  const int top = cursor.y - cursor.yhot - area.y;
  if (cursor.pixels.size() < static_cast<std::size_t>(cursor.width) * static_cast<std::size_t>(cursor.height)) return;
  const int from_row = std::max(0, -top), to_row = std::min(cursor.height, picture.height - top);
  const int from_col = std::max(0, -left), to_col = std::min(cursor.width, picture.width - left);
  for (int r = from_row; r < to_row; ++r) {
    std::uint8_t* row = picture.data + static_cast<std::size_t>(top + r) * picture.stride;
    for (int c = from_col; c < to_col; ++c) {
      // Entries are unsigned long: only the low 32 bits carry the pixel.
      const auto argb = static_cast<std::uint32_t>(cursor.pixels[static_cast<std::size_t>(r) * cursor.width + c]);
      const std::uint32_t a = argb >> 24;
      if (argb == 0) continue;
      std::uint8_t* p = row + static_cast<std::size_t>(left + c) * 4;
      const std::uint32_t keep = 255 - a;
      const std::uint32_t source[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};
      for (int k = 0; k < 3; ++k)
        p[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source[k] + (p[k] * keep + 127) / 255));
      p[3] = 0xff;
    }
  }
}

}  // namespace zorvik::screen
