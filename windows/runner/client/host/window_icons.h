// The program's icon on the main window: resource 101 of the running program, the one source
// image the build carries, drawn at the window's big and small icon sizes for the screen's DPI.
#pragma once

#include <QIcon>
#include <QImage>
#include <cstdint>
#include <filesystem>

namespace kivovpn::client {

inline constexpr uint32_t kProgramIconResourceId = 101;
// Far above the source image; a larger resource is not read.
inline constexpr size_t kMaxProgramIconBytes = 1 << 20;

// At 96 DPI; scaled by dpi / 96 as the system's icon metrics are.
inline constexpr int kBigIconSize = 32;
inline constexpr int kSmallIconSize = 16;

struct WindowIconSizes {
  int big = 0;
  int small = 0;
};
WindowIconSizes IconSizesForDpi(int dpi);

// Resource 101 of the program at `program`, read through a held descriptor and decoded; a null
// image when the program has none or it is no image.
QImage LoadProgramIconImage(const std::filesystem::path& program);

// The source drawn at both sizes for `dpi`; a null icon for a null image.
QIcon MakeWindowIcon(const QImage& source, int dpi);

}  // namespace kivovpn::client
