#include "winui/Skin.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/Error.h"
#include "ui/SkinShape.h"

namespace duskmere::winui {
namespace {

HINSTANCE Module() {
  return ::GetModuleHandleW(nullptr);
}

// The skins as GDI reads them from the program's resources: the same sizes, keys and
// key pixels as Qt reads from the same files on Linux, and their outline as a GDI
// region holds exactly the rectangles the shared computation gives, at the skin's
// own resolution and scaled for a 144-dot screen.
TEST(SkinRegionWin, SuppliedSkinsGiveTheSharedRectangles) {
  struct Case {
    const wchar_t* name;
    int width, height;
    std::uint32_t key;
    int keyPixels;
  };
  const Case cases[] = {{L"SKIN_MAIN", 800, 599, 0x00FF01, 11283},
                        {L"SKIN_DIALOG", 200, 250, 0x00FF18, 1970}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const SkinImage skin = SkinImage::FromResource(Module(), c.name);
    ASSERT_EQ(skin.Width(), c.width);
    ASSERT_EQ(skin.Height(), c.height);
    EXPECT_EQ(skin.At(0, 0) & 0xFFFFFFu, c.key);
    const std::vector<SkinRect> rects = SkinRects(skin.Pixels());
    RegionOwner region = MakeRegion(rects);
    EXPECT_EQ(RegionRects(region.get()), rects);
    int keys = 0;
    for (int y = 0; y < skin.Height(); ++y)
      for (int x = 0; x < skin.Width(); ++x) {
        const bool key = (skin.At(x, y) & 0xFFFFFFu) == c.key;
        keys += key;
        ASSERT_EQ(::PtInRegion(region.get(), x, y) != FALSE, !key) << x << "," << y;
      }
    EXPECT_EQ(keys, c.keyPixels);

    const std::vector<SkinRect> scaled = ScaleSkinRects(rects, 144);
    EXPECT_EQ(scaled, SkinRects(skin.Scaled(144).Pixels()));
    RegionOwner large = MakeRegion(scaled);
    EXPECT_EQ(RegionRects(large.get()), scaled);
  }
  EXPECT_THROW(SkinImage::FromResource(Module(), L"NO_SUCH_SKIN"), Error);
}

}  // namespace
}  // namespace duskmere::winui
