#include "screen_platform/x11/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "common/fs.hpp"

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

// The padding byte of a 24-bit visual carries nothing: every pixel opaque.
void make_opaque(std::uint8_t* data, std::size_t stride, int width, int height) {
  for (int row = 0; row < height; ++row) {
    std::uint8_t* p = data + static_cast<std::size_t>(row) * stride;
    if constexpr (std::endian::native == std::endian::little) {
      for (int i = 0; i < width; ++i) {
        std::uint32_t v;
        std::memcpy(&v, p + i * 4, 4);
        v |= 0xff000000u;
        std::memcpy(p + i * 4, &v, 4);
      }
    } else {
      for (int i = 0; i < width; ++i) p[i * 4 + 3] = 0xff;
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
  ::XSync(display_, False);
  first_.reset();
  innermost_trap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
  ::XSync(display_, False);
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
  ::XSync(display_, False);
  return first_;
}

struct X11Grabber::Image {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool attached = false;
  Visual* visual = nullptr;
  int depth = 0;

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
  const int screen = DefaultScreen(display_);
  if (area.width < 1 || area.height < 1 || area.x < 0 || area.y < 0 ||
      area.x + area.width > DisplayWidth(display_, screen) || area.y + area.height > DisplayHeight(display_, screen))
    return fail(fmt::format("the area {}x{}+{}+{} is not inside the screen", area.width, area.height, area.x, area.y));
  return grab(RootWindow(display_, screen), DefaultVisual(display_, screen), DefaultDepth(display_, screen), area);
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

Result<X11PictureView> X11Grabber::grab(unsigned long drawable, void* visual_ptr, int depth, X11Rect area) {
  auto* visual = static_cast<Visual*>(visual_ptr);
  used_shm_ = false;
  if (shm_allowed_) {
    if (!image_ || !image_->attached || image_->visual != visual || image_->depth != depth ||
        image_->image->width != area.width || image_->image->height != area.height) {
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
      made->shm.shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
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
  make_opaque(data, stride, area.width, area.height);
  return X11PictureView{area.width, area.height, stride, data};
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
