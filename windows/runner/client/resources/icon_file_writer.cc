// Build tool: writes an icon file (.ico) that holds one source image at each size given, each
// image stored as PNG, as the tray's icon file beside the program. A vector source (SVG) is drawn
// at each size rather than scaled from one picture, so the small sizes stay sharp.
//   icon_file_writer <source image> <icon file> <size>...   (sizes 1..256, none twice)
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSize>
#include <QSaveFile>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kMaxSize = 256;  // an entry's width byte 0 stands for 256

void PutWord(QByteArray& out, uint16_t value) {
  out.append(static_cast<char>(value & 0xFF));
  out.append(static_cast<char>(value >> 8));
}

void PutLong(QByteArray& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.append(static_cast<char>((value >> shift) & 0xFF));
}

int Run(int argc, char** argv) {
  if (argc < 4) return 2;
  const QString source = QString::fromLocal8Bit(argv[1]);
  std::vector<int> sizes;
  std::set<int> seen;
  for (int i = 3; i < argc; ++i) {
    const int size = std::stoi(argv[i]);
    if (size < 1 || size > kMaxSize || !seen.insert(size).second) return 2;
    sizes.push_back(size);
  }
  std::vector<QByteArray> images;
  for (const int size : sizes) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageReader reader(source);
    reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read();
    if (image.isNull()) {
      std::fprintf(stderr, "icon_file_writer: %s is no image (%s)\n", argv[1],
                   reader.errorString().toLocal8Bit().constData());
      return 1;
    }
    const QImage scaled = image.convertToFormat(QImage::Format_ARGB32)
                              .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!scaled.save(&buffer, "PNG")) return 1;
    images.push_back(png);
  }
  // The header, one 16-byte entry per image, then the images in the same order.
  QByteArray out;
  PutWord(out, 0);
  PutWord(out, 1);  // an icon
  PutWord(out, static_cast<uint16_t>(sizes.size()));
  uint32_t offset = static_cast<uint32_t>(6 + 16 * sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const char side = static_cast<char>(sizes[i] == kMaxSize ? 0 : sizes[i]);
    out.append(side).append(side).append('\0').append('\0');
    PutWord(out, 1);   // planes
    PutWord(out, 32);  // bits per pixel
    PutLong(out, static_cast<uint32_t>(images[i].size()));
    PutLong(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const QByteArray& image : images) out.append(image);
  QSaveFile file(QString::fromLocal8Bit(argv[2]));
  if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) {
    std::fprintf(stderr, "icon_file_writer: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
