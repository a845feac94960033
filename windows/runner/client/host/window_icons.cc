/*
 * Turns the icon resource inside the program file into a QIcon for a given DPI. The image is
 * loaded once by the caller and passed in again for each DPI; failures travel as null images and
 * null icons.
 */
#include "windows/runner/client/host/window_icons.h"

#include <QPixmap>
#include <optional>
#include <vector>

#include "windows/runner/client/host/window_placement.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/security/executable_image.h"

namespace kivovpn::client {

WindowIconSizes IconSizesForDpi(int dpi) {
  // At 144 DPI the sizes are 48 and 24.
  return {MulDiv(kBigIconSize, dpi, kDefaultDpi), MulDiv(kSmallIconSize, dpi, kDefaultDpi)};
}

QImage LoadProgramIconImage(const std::filesystem::path& program) {
  const platform::HeldFile file = platform::HeldFile::Open(program, platform::HeldKind::kRegularFile);
  if (!file.IsOpen()) return {};
  const platform::HeldFileSource source(file);
  // Each step runs only if the one before succeeded, so any failure ends in the null image below.
  const std::optional<platform::ExecutableImage> image =
      source.ok() ? platform::ExecutableImage::Read(source) : std::nullopt;
  const std::optional<std::vector<uint8_t>> bytes =
      image ? image->LoadResource(kProgramIconResourceId, kMaxProgramIconBytes) : std::nullopt;
  if (!bytes) return {};
  return QImage::fromData(bytes->data(), static_cast<int>(bytes->size()));
}

QIcon MakeWindowIcon(const QImage& source, int dpi) {
  if (source.isNull()) return {};
  const WindowIconSizes sizes = IconSizesForDpi(dpi);
  QIcon icon;
  for (const int size : {sizes.big, sizes.small}) {
    if (size < 1) continue;
    // Ignoring the aspect ratio gives exactly square pixmaps; a source that is not square is
    // stretched.
    icon.addPixmap(QPixmap::fromImage(source.scaled(size, size, Qt::IgnoreAspectRatio,
                                                    Qt::SmoothTransformation)));
  }
  return icon;
}

}  // namespace kivovpn::client
