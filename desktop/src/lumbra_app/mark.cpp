#include "lumbra_app/mark.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace zorvik::desktop::mark {

namespace {

// The design square is 120 x 120, centred on (60, 60); angles run from +x
// towards +y, in degrees.
constexpr double kCentre = 60;
constexpr double kRadius = 42;
constexpr double kHalfStroke = 8;
constexpr double kPi = 3.14159265358979323846;

struct Rgb {
  double r, g, b;
};
constexpr Rgb kInk{101, 88, 200};
constexpr Rgb kTrack{238, 235, 250};
constexpr Rgb kGreen{46, 158, 106};
constexpr Rgb kAmber{217, 150, 43};
constexpr Rgb kGrey{201, 199, 214};

enum class Kind : std::uint8_t { arc, dot, ring };

struct Layer {
  Kind kind;
  double a, b;       // arc: start, sweep; dot: radius; ring: radius, half width
  double cx, cy;     // dot and ring
  Rgb colour;
  double opacity = 1;
};

constexpr Layer arc(double start, double sweep, Rgb c) { return {Kind::arc, start, sweep, 0, 0, c}; }
constexpr Layer dot(double r, double cx, double cy, Rgb c, double opacity = 1) {
  return {Kind::dot, r, 0, cx, cy, c, opacity};
}
constexpr Layer ring(double r, double w, double cx, double cy, Rgb c) { return {Kind::ring, r, w, cx, cy, c}; }

constexpr std::array kIdle{arc(-14, 298, kInk), dot(7, 89.7, 30.3, kInk)};
constexpr std::array kWorking{arc(0, 360, kTrack), arc(90, 90, kInk), dot(7, 30.3, 30.3, kInk)};
constexpr std::array kInUse{arc(-14, 298, kInk), dot(13, 89.7, 30.3, kGreen, 0.2), dot(7, 89.7, 30.3, kGreen)};
constexpr std::array kNeedsYou{arc(-14, 298, kInk), dot(9, 96, 24, kAmber)};
constexpr std::array kPaused{arc(-14, 298, kGrey), ring(5.5, 1.5, 89.7, 30.3, kGrey)};

std::span<const Layer> layers(int state) {
  switch (state) {
    case idle:
      return kIdle;
    case working:
      return kWorking;
    case in_use:
      return kInUse;
    case needs_you:
      return kNeedsYou;
    default:
      return state < 0 ? std::span<const Layer>(kIdle) : std::span<const Layer>(kPaused);
  }
}

double distance(const Layer& l, double x, double y) {
  switch (l.kind) {
    case Kind::arc: {
      const double dx = x - kCentre;
      const double dy = y - kCentre;
      double a = std::atan2(dy, dx) * 180 / kPi - l.a;
      a = std::fmod(a, 360);
      if (a < 0) a += 360;
      if (a <= l.b) return std::abs(std::hypot(dx, dy) - kRadius) - kHalfStroke;
      const auto end = [&](double deg) {
        const double t = deg * kPi / 180;
        return std::hypot(x - (kCentre + kRadius * std::cos(t)), y - (kCentre + kRadius * std::sin(t)));
      };
      return std::min(end(l.a), end(l.a + l.b)) - kHalfStroke;
    }
    case Kind::dot:
      return std::hypot(x - l.cx, y - l.cy) - l.a;
    case Kind::ring:
      return std::abs(std::hypot(x - l.cx, y - l.cy) - l.a) - l.b;
  }
  return 1e9;
}

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::min(255.0, std::round(v))); }

}  // namespace

State state_of(std::string_view mark) {
  if (mark == "working") return working;
  if (mark == "inUse") return in_use;
  if (mark == "needsYou") return needs_you;
  if (mark == "paused") return paused;
  return idle;
}

std::vector<std::uint8_t> render(int state, int size) {
  if (size <= 0) return {};
  const auto n = static_cast<std::size_t>(size);
  std::vector<std::uint8_t> out(n * n * 4);
  const double s = 120.0 / size;
  const auto list = layers(state);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const double x = s * (static_cast<double>(c) + 0.5);
      const double y = s * (static_cast<double>(r) + 0.5);
      double cover = 0;
      Rgb colour{0, 0, 0};
      for (const Layer& l : list) {
        const double f = l.opacity * std::clamp(0.5 - distance(l, x, y) / s, 0.0, 1.0);
        const double g = cover * (1 - f);
        cover = f + g;
        if (cover > 0) {
          colour.r = (colour.r * g + f * l.colour.r) / cover;
          colour.g = (colour.g * g + f * l.colour.g) / cover;
          colour.b = (colour.b * g + f * l.colour.b) / cover;
        }
      }
      std::uint8_t* p = &out[(r * n + c) * 4];
      p[0] = byte(colour.r);
      p[1] = byte(colour.g);
      p[2] = byte(colour.b);
      p[3] = byte(cover * 255);
    }
  }
  return out;
}

}  // namespace zorvik::desktop::mark
