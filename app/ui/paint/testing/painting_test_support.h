// What the painting tests and the benchmark share: the process's QGuiApplication (fonts need
// one) on the offscreen platform, and colour comparison within 2 per channel.
#pragma once

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kivovpn::app::ui::testing {

inline void EnsureGuiApplication() {
  // Kept to the end of the process, like the other Qt tests' application.
  static QGuiApplication* application = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "kivovpn-painted-test";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  (void)application;
}

// A transparent image of `width` × `height` to paint into.
inline QImage BlankImage(int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// `over` at `opacity` on the opaque `under`.
inline QColor Blend(QRgb under, QRgb over, double opacity) {
  const auto mix = [opacity](int a, int b) {
    return static_cast<int>(std::lround(a * (1 - opacity) + b * opacity));
  };
  return QColor(mix(qRed(under), qRed(over)), mix(qGreen(under), qGreen(over)),
                mix(qBlue(under), qBlue(over)));
}

// Opaque and within 2 of `expected` on each channel.
inline bool Near(QColor seen, QColor expected) {
  return seen.alpha() == 255 && std::abs(seen.red() - expected.red()) <= 2 &&
         std::abs(seen.green() - expected.green()) <= 2 &&
         std::abs(seen.blue() - expected.blue()) <= 2;
}

inline std::string Describe(QColor colour) { return colour.name(QColor::HexArgb).toStdString(); }

}  // namespace kivovpn::app::ui::testing
