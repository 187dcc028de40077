// The window region of the supplied skins: our one pass over the pixel rows, against
// the peer that subtracts a 1 x 1 square for every key pixel, column by column, as
// the region calls of the window system do it.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QRegion>

#include "ui/MainLayout.h"
#include "ui/ShapeWindow.h"

namespace {

QImage Skin(int which) {
  return (which == 0 ? duskmere::MainSkin() : duskmere::DialogSkin())
      .convertToFormat(QImage::Format_RGB32);
}

void BM_SkinRegion(benchmark::State& state) {
  const QImage skin = Skin(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(duskmere::SkinRegion(skin));
  state.SetLabel(state.range(0) == 0 ? "main 800x599" : "dialog 200x250");
}

void BM_SubtractEveryKeyPixel(benchmark::State& state) {
  const QImage skin = Skin(int(state.range(0)));
  const QRgb key = skin.pixel(0, 0);
  for (auto _ : state) {
    QRegion region(0, 0, skin.width(), skin.height());
    for (int x = 0; x < skin.width(); ++x)
      for (int y = 0; y < skin.height(); ++y)
        if (skin.pixel(x, y) == key) region -= QRegion(x, y, 1, 1);
    benchmark::DoNotOptimize(region);
  }
  state.SetLabel(state.range(0) == 0 ? "main 800x599" : "dialog 200x250");
}

BENCHMARK(BM_SkinRegion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubtractEveryKeyPixel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
