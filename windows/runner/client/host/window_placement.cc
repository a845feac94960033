/*
 * Computes window rectangles one axis at a time, so that width and height follow the same rules.
 * Sizes given at 96 DPI are scaled through MulDiv, then limited by the work area, which is already
 * in device pixels. The functions keep no state.
 */
#include "windows/runner/client/host/window_placement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kivovpn::client {
namespace {

constexpr WindowSize kMinimumLogicalSize{640, 360};
constexpr int kLogicalMargin = 16;

struct Axis {
  int position = 0;
  int extent = 0;
};

// One axis of the centring rule.
Axis CenterAxis(int logical_extent, int work_start, int work_extent, int dpi) {
  // An empty work area counts as one pixel, which keeps the extent positive.
  const int work = std::max(work_extent, 1);
  // The quarter limit leaves at least half of a small work area: 40 pixels give margins of 10 and
  // 20 between them.
  const int margin = std::min(work / 4, MulDiv(kLogicalMargin, dpi, kDefaultDpi));
  const int available = work - 2 * margin;
  int extent = MulDiv(logical_extent, dpi, kDefaultDpi);
  if (available < extent) extent = available;
  if (extent < 1) extent = 1;
  // Logical 1280 at 144 DPI on a work area of 0 to 1920: margin 24, available 1872, so 1920
  // shrinks to 1872 and starts at 24.
  return Axis{work_start + (work - extent) / 2, extent};
}

// One axis of the fit rule: the extent limited to the work area, the start moved inside it.
Axis FitAxis(int start, int extent, int work_start, int work_end) {
  // The caller has ruled out an empty work area, so the result is at least 1.
  const int fitted = std::min(std::max(extent, 1), work_end - work_start);
  int position = start;
  // Start 1500 with extent 800 on 0 to 1920 moves to 1120. An extent as large as the work area
  // ends at work_start in either branch.
  if (work_end - fitted < start) {
    position = work_end - fitted;
  } else if (start < work_start) {
    position = work_start;
  }
  return Axis{position, fitted};
}

}  // namespace

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const int64_t product = static_cast<int64_t>(number) * numerator;
  int64_t quotient = product / denominator;
  // Division truncates toward zero, so the remainder decides the rounding: 5 * 144 / 96 is 7
  // remainder 48, giving 8, and -5 gives -8.
  const int64_t remainder = product % denominator;
  // Halves round away from zero.
  if (2 * std::abs(remainder) >= std::abs(static_cast<int64_t>(denominator))) {
    quotient += ((product < 0) != (denominator < 0)) ? -1 : 1;
  }
  if (quotient > std::numeric_limits<int>::max() || quotient < std::numeric_limits<int>::min()) {
    return -1;
  }
  return static_cast<int>(quotient);
}

int DpiFromDevicePixelRatio(double ratio) {
  // Written as a negation so that NaN also yields the default.
  if (!(ratio > 0.0)) return kDefaultDpi;
  return static_cast<int>(std::lround(kDefaultDpi * ratio));
}

WindowRect CenterInWorkArea(WindowSize logical, const WindowRect& work_area, int dpi) {
  const Axis x = CenterAxis(logical.width, work_area.left, work_area.Width(), dpi);
  const Axis y = CenterAxis(logical.height, work_area.top, work_area.Height(), dpi);
  return WindowRect{x.position, y.position, x.position + x.extent, y.position + y.extent};
}

WindowRect ScaleFromOrigin(WindowPoint origin, WindowSize logical, int dpi) {
  const double scale = static_cast<double>(dpi) / kDefaultDpi;
  // Edges are scaled, not the size: at 144 DPI, origin 1 and width 1 give edges 1 and 3.
  return WindowRect{static_cast<int>(origin.x * scale), static_cast<int>(origin.y * scale),
                    static_cast<int>((origin.x + logical.width) * scale),
                    static_cast<int>((origin.y + logical.height) * scale)};
}

std::optional<WindowRect> FitIntoWorkArea(const WindowRect& window, const WindowRect& work_area) {
  if (window.IsEmpty() || work_area.IsEmpty()) return std::nullopt;
  const Axis x = FitAxis(window.left, window.Width(), work_area.left, work_area.right);
  const Axis y = FitAxis(window.top, window.Height(), work_area.top, work_area.bottom);
  const WindowRect fitted{x.position, y.position, x.position + x.extent, y.position + y.extent};
  if (fitted == window) return std::nullopt;
  return fitted;
}

WindowSize MinimumWindowSize(int dpi, WindowSize frame_extra, const WindowRect& work_area) {
  if (dpi == 0) dpi = kDefaultDpi;
  const int width = MulDiv(kMinimumLogicalSize.width, dpi, kDefaultDpi) + frame_extra.width;
  const int height = MulDiv(kMinimumLogicalSize.height, dpi, kDefaultDpi) + frame_extra.height;
  // Without this limit the minimum could exceed what fitting allows on a small screen.
  return WindowSize{std::min(width, work_area.Width()), std::min(height, work_area.Height())};
}

}  // namespace kivovpn::client
