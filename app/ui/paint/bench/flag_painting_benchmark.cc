// One flag at list size (36 × 24), painted into an image as the flag items paint: the drawn flag
// with the most shapes (US), the Union flag in a canton (AU), the leaf, plain bands and the grey
// flag with its text.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include "app/ui/paint/flag_painting.h"
#include "app/ui/paint/testing/painting_test_support.h"

namespace kivovpn::app::ui {
namespace {

void PaintOneFlag(benchmark::State& state, const char16_t* code) {
  testing::EnsureGuiApplication();
  QImage image(36, 24, QImage::Format_ARGB32_Premultiplied);
  const QString text = QString::fromUtf16(code);
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    PaintFlag(painter, QRectF(0, 0, 36, 24), text);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}

BENCHMARK_CAPTURE(PaintOneFlag, US, u"US");
BENCHMARK_CAPTURE(PaintOneFlag, AU, u"AU");
BENCHMARK_CAPTURE(PaintOneFlag, CA, u"CA");
BENCHMARK_CAPTURE(PaintOneFlag, FR, u"FR");
BENCHMARK_CAPTURE(PaintOneFlag, BR, u"BR");

}  // namespace
}  // namespace kivovpn::app::ui
