// The main window's layout as numbers, shared by every view of it: the client size,
// each control's place and size, the colours (0xRRGGBB), the captions, the face and
// the names of the button pictures (the skin bitmaps ui/skins/NAME.bmp, NAME_up.bmp
// and NAME_down.bmp). All in skin pixels, at kSkinDpi.
#pragma once

#include <cstdint>

#include "ui/MainTexts.h"

namespace duskmere {

struct LayoutBox {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

inline constexpr int kMainWidth = 800;
inline constexpr int kMainHeight = 599;
inline constexpr char kMainWindowText[] = "FormMain";

inline constexpr std::uint32_t kCaptionColor = 0x859DB3;
inline constexpr std::uint32_t kStatusColor = 0x5E7F8F;
inline constexpr std::uint32_t kGaugeBackColor = 0x000000;
inline constexpr std::uint32_t kGauge1Color = 0x3E5B96;
inline constexpr std::uint32_t kGauge2Color = 0x8E4149;

// The texts' face: the classic 8-point dialog face first, then its metric twins; an
// 11-pixel character height, regular.
inline constexpr const char* kSkinFontFamilies[] = {"MS Sans Serif", "Microsoft Sans Serif",
                                                    "Liberation Sans", "Arial", "DejaVu Sans"};
inline constexpr int kSkinFontPixels = 11;
inline constexpr int kLabelHeight = 13;

inline constexpr LayoutBox kGauge1Box{127, 531, 430, 5};  // Gauge1, the file gauge
inline constexpr LayoutBox kGauge2Box{127, 546, 430, 5};  // Gauge2, the total gauge

// A caption sized to its text, at its top-left corner.
struct CaptionPlace {
  const char* Caption;
  int Left;
  int Top;
};
inline constexpr CaptionPlace kLabel1Place{"File Download", 41, 526};
inline constexpr CaptionPlace kLabel2Place{"Total Progress", 41, 540};
inline constexpr LayoutBox kLabel3Box{128, 512, 429, kLabelHeight};  // status line, centred
inline constexpr LayoutBox kLabel4Box{437, 512, 120, kLabelHeight};  // speed, right-aligned

struct ButtonPlace {
  LayoutBox Box;
  const char* Pictures;
};
inline constexpr ButtonPlace kImgBtn1Place{{686, 485, 96, 99}, "start"};
inline constexpr ButtonPlace kImgBtn2Place{{575, 506, 101, 27}, "fullcheck"};
inline constexpr ButtonPlace kImgBtn3Place{{575, 535, 101, 27}, "cancel"};
inline constexpr ButtonPlace kImgBtn4Place{{768, 15, 20, 20}, "close"};
inline constexpr ButtonPlace kImgBtn5Place{{720, 18, 52, 15}, "settings"};  // above ImgBtn4

// The news panel, and the page view inside it, two pixels larger on every side so
// that no border shows.
inline constexpr LayoutBox kPanel1Box{12, 42, 774, 439};
inline constexpr LayoutBox kBrowserInPanelBox{-2, -2, 778, 443};

}  // namespace duskmere
