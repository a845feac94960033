// Where the main window goes and how large it may be: centred in the work area of its monitor at
// the monitor's DPI, kept inside that work area, and never smaller than its minimum. Pure
// arithmetic in device pixels, so that every rule can be checked without a display.
#pragma once

#include <optional>

namespace kivovpn::client {

inline constexpr int kDefaultDpi = 96;

struct WindowPoint {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPoint&) const = default;
};

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool operator==(const WindowRect&) const = default;
};

// number * numerator / denominator, rounded to the nearest integer (halves away from zero) in
// 64-bit arithmetic; -1 when the denominator is 0 or the result does not fit.
int MulDiv(int number, int numerator, int denominator);

// The DPI of a screen from its device pixel ratio: 96 times the ratio; 96 for a ratio of 0 or less.
int DpiFromDevicePixelRatio(double ratio);

// A window of `logical` size (96-DPI pixels) centred in the work area: on each axis a margin of a
// quarter of the work area but at most 16 logical pixels, the window shrunk to what the margins
// leave (never below 1).
WindowRect CenterInWorkArea(WindowSize logical, const WindowRect& work_area, int dpi);

// Without a work area: the origin and size scaled by dpi / 96, each edge truncated.
WindowRect ScaleFromOrigin(WindowPoint origin, WindowSize logical, int dpi);

// The window moved (and shrunk) to lie inside the work area; empty when either rectangle is empty
// or nothing needs to change. Minimised and maximised windows are the caller's to leave alone.
std::optional<WindowRect> FitIntoWorkArea(const WindowRect& window, const WindowRect& work_area);

// The smallest the window may be made: 640x360 logical pixels at `dpi` plus the frame's extra
// width and height, limited to the work area's width and height.
WindowSize MinimumWindowSize(int dpi, WindowSize frame_extra, const WindowRect& work_area);

}  // namespace kivovpn::client
