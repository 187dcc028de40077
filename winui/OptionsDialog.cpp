#include "winui/OptionsDialog.h"

#include <uxtheme.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/Win32.h"
#include "winui/ShapeWindow.h"
#include "winui/Skin.h"

namespace duskmere::embedded {
extern const unsigned char kDialogSkin[];
extern const std::size_t kDialogSkin_size;
}  // namespace duskmere::embedded

namespace duskmere::winui {
namespace {

constexpr COLORREF kListBack = RGB(0x2F, 0x3C, 0x53);
constexpr COLORREF kListText = RGB(0xCA, 0xCA, 0xCA);
constexpr COLORREF kButtonText = RGB(0xE8, 0xE8, 0xE8);
constexpr int kWidth = 200;
constexpr int kHeight = 250;
constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED

// The dialog skin from the bytes of its bitmap file (24 bits, rows bottom-up); an
// empty skin when they do not read as one.
SkinImage DialogSkin() {
  const unsigned char* file = embedded::kDialogSkin;
  const std::size_t size = embedded::kDialogSkin_size;
  BITMAPFILEHEADER header{};
  BITMAPINFOHEADER info{};
  if (size < sizeof(header) + sizeof(info)) return {};
  std::memcpy(&header, file, sizeof(header));
  std::memcpy(&info, file + sizeof(header), sizeof(info));
  if (info.biBitCount != 24 || info.biCompression != BI_RGB || info.biHeight <= 0 ||
      info.biWidth <= 0) {
    return {};
  }
  const int width = info.biWidth;
  const int height = info.biHeight;
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
  if (header.bfOffBits > size || (size - header.bfOffBits) / stride < std::size_t(height))
    return {};
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = file + header.bfOffBits + std::size_t(height - 1 - y) * stride;
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = row + std::size_t(x) * 3;
      pixels[std::size_t(y) * width + x] =
          0xFF000000u | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }
  }
  return SkinImage(width, height, std::move(pixels));
}

// A length of the dialog (drawn for kSkinDpi) on a screen of dpi.
int Scale(int value, int dpi) {
  return ScaleSkin(value, SkinDpiFor(dpi));
}

int DpiOf(HWND window) {
  using DpiForWindow = UINT(WINAPI*)(HWND);
  if (HMODULE user = GetModuleHandleW(L"user32.dll")) {
    if (auto get = reinterpret_cast<DpiForWindow>(
            reinterpret_cast<void*>(GetProcAddress(user, "GetDpiForWindow")))) {
      if (const UINT dpi = get(window)) return static_cast<int>(dpi);
    }
  }
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : kSkinDpi;
}

// The part of bitmap at (x, y) drawn into dc at (0, 0), size w x h.
void PaintPart(HDC dc, HBITMAP bitmap, int x, int y, int w, int h) {
  if (!bitmap) return;
  HDC memory = CreateCompatibleDC(dc);
  HGDIOBJ before = SelectObject(memory, bitmap);
  BitBlt(dc, 0, 0, w, h, memory, x, y, SRCCOPY);
  SelectObject(memory, before);
  DeleteDC(memory);
}

// The flat buttons' state while the pointer is over one, and the button's own
// procedure under ours (window properties of the button).
constexpr const wchar_t* kHoverProperty = L"DuskmereFlatHover";
constexpr const wchar_t* kProcProperty = L"DuskmereFlatProc";

// A flat button shows its frame while the pointer is over it.
LRESULT CALLBACK FlatButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam) {
  const auto own = reinterpret_cast<WNDPROC>(GetPropW(button, kProcProperty));
  switch (message) {
    case WM_MOUSEMOVE:
      if (!GetPropW(button, kHoverProperty)) {
        SetPropW(button, kHoverProperty, reinterpret_cast<HANDLE>(1));
        TRACKMOUSEEVENT leave{sizeof(leave), TME_LEAVE, button, 0};
        TrackMouseEvent(&leave);
        InvalidateRect(button, nullptr, FALSE);
      }
      break;
    case WM_MOUSELEAVE:
      RemovePropW(button, kHoverProperty);
      InvalidateRect(button, nullptr, FALSE);
      break;
    case WM_NCDESTROY:
      RemovePropW(button, kHoverProperty);
      RemovePropW(button, kProcProperty);
      SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(own));
      break;
    default:
      break;
  }
  return CallWindowProcW(own, button, message, wParam, lParam);
}

void MakeFlat(HWND button) {
  SetPropW(button, kProcProperty,
           reinterpret_cast<HANDLE>(GetWindowLongPtrW(button, GWLP_WNDPROC)));
  SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FlatButtonProc));
}

struct Place {
  int Id;
  RECT Rect;  // left, top, right, bottom at 96 DPI
};

constexpr RECT Box(int left, int top, int width, int height) {
  return {left, top, left + width, top + height};
}

constexpr std::array<Place, 12> kPlaces{{
    {kResolutionList, Box(90, 48, 93, 21)},
    {kColourList, Box(90, 72, 93, 21)},
    {kRefreshList, Box(90, 96, 93, 21)},
    {kLowDetailBox, Box(90, 122, 97, 17)},
    {kFullScreenBox, Box(90, 140, 97, 17)},
    {kLootList, Box(56, 160, 127, 21)},
    {kResolutionLabel, Box(25, 51, 56, 13)},
    {kColourLabel, Box(18, 75, 63, 13)},
    {kRefreshLabel, Box(17, 99, 64, 13)},
    {kLootLabel, Box(22, 163, 27, 13)},
    {kApplyButton, Box(38, 210, 59, 25)},
    {kCancelButton, Box(104, 210, 59, 25)},
}};

bool IsLabel(int id) {
  return id >= kResolutionLabel && id <= kLootLabel;
}

std::optional<int> Selection(HWND dialog, int id) {
  const LRESULT index = SendDlgItemMessageW(dialog, id, CB_GETCURSEL, 0, 0);
  return index == CB_ERR ? std::nullopt : std::optional<int>(static_cast<int>(index));
}

void Select(HWND dialog, int id, std::optional<int> index) {
  SendDlgItemMessageW(dialog, id, CB_SETCURSEL, static_cast<WPARAM>(index.value_or(-1)), 0);
}

bool Checked(HWND dialog, int id) {
  return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

}  // namespace

// What one showing of the dialog works with.
struct OptionsDialog::State {
  State(const std::string& f, const ErrorFn& e, GameOptions& s, std::optional<POINT>& p)
      : folder(f), showError(e), selections(s), place(p) {}

  const std::string& folder;
  const ErrorFn& showError;
  GameOptions& selections;
  std::optional<POINT>& place;
  SkinImage skin = DialogSkin();
  BitmapOwner shown;  // the skin at dpi
  int dpi = kSkinDpi;
  FontOwner font;
  BrushOwner listBrush{CreateSolidBrush(kListBack)};
  bool saved = false;
  DragMotion drag;

  GameOptions Read(HWND dialog) const {
    GameOptions o;
    o.Resolution = Selection(dialog, kResolutionList);
    o.Colour = Selection(dialog, kColourList);
    o.Refresh = Selection(dialog, kRefreshList);
    o.LowDetail = Checked(dialog, kLowDetailBox);
    o.FullScreen = Checked(dialog, kFullScreenBox);
    o.Loot = Selection(dialog, kLootList);
    return o;
  }

  void Write(HWND dialog, const GameOptions& o) const {
    Select(dialog, kResolutionList, o.Resolution);
    Select(dialog, kColourList, o.Colour);
    Select(dialog, kRefreshList, o.Refresh);
    CheckDlgButton(dialog, kLowDetailBox, o.LowDetail ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(dialog, kFullScreenBox, o.FullScreen ? BST_CHECKED : BST_UNCHECKED);
    Select(dialog, kLootList, o.Loot);
  }

  void CreateControls(HWND dialog) const {
    const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(dialog, GWLP_HINSTANCE));
    const auto make = [&](int id, const wchar_t* cls, const wchar_t* text, DWORD style) {
      HWND control =
          CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, dialog,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
      return control;
    };
    const auto list = [&](int id, const auto& items) {
      HWND control = make(id, L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP);
      for (const char* item : items) {
        SendMessageW(control, CB_ADDSTRING, 0,
                     reinterpret_cast<LPARAM>(platform::win::Wide(item).c_str()));
      }
    };
    // Created in tab order.
    std::array<const char*, kResolutions.size()> resolutions{};
    for (std::size_t i = 0; i < kResolutions.size(); ++i) resolutions[i] = kResolutions[i].Text;
    list(kResolutionList, resolutions);
    list(kColourList, kColourTexts);
    list(kRefreshList, kRefreshTexts);
    for (const auto& [id, text] :
         {std::pair{kLowDetailBox, L"Low Detail"}, std::pair{kFullScreenBox, L"FullScreen"}}) {
      // Unthemed, so that the box's colours hold whatever the system's style.
      SetWindowTheme(make(id, L"BUTTON", text, BS_AUTOCHECKBOX | WS_TABSTOP), L"", L"");
    }
    list(kLootList, kLootTexts);
    for (const auto& [id, text] :
         {std::pair{kResolutionLabel, L"Resolution :"}, std::pair{kColourLabel, L"Color quality :"},
          std::pair{kRefreshLabel, L"Refresh rate :"}, std::pair{kLootLabel, L"Loot :"}}) {
      make(id, L"STATIC", text, SS_RIGHT | SS_CENTERIMAGE | SS_NOPREFIX);
    }
    // Flat buttons without focus, drawn over the skin (WM_DRAWITEM).
    MakeFlat(make(kApplyButton, L"BUTTON", L"Apply", BS_OWNERDRAW));
    MakeFlat(make(kCancelButton, L"BUTTON", L"Cancel", BS_OWNERDRAW));
  }

  // Sizes, font and outline for the dialog's current DPI.
  void Layout(HWND dialog) {
    font.reset(CreateFontW(-Scale(11, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif"));
    HDC dc = GetDC(dialog);
    HGDIOBJ before = SelectObject(dc, font.get());
    for (const Place& p : kPlaces) {
      HWND control = GetDlgItem(dialog, p.Id);
      SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), FALSE);
      RECT r{Scale(p.Rect.left, dpi), Scale(p.Rect.top, dpi), Scale(p.Rect.right, dpi),
             Scale(p.Rect.bottom, dpi)};
      if (IsLabel(p.Id)) {
        // A caption wider than its place grows to the left, its right edge kept.
        wchar_t text[64] = {};
        GetWindowTextW(control, text, 64);
        SIZE extent{};
        GetTextExtentPoint32W(dc, text, static_cast<int>(wcslen(text)), &extent);
        r.left = std::min(r.left, r.right - extent.cx);
      }
      int height = r.bottom - r.top;
      if (p.Id == kResolutionList || p.Id == kColourList || p.Id == kRefreshList ||
          p.Id == kLootList) {
        // The closed list keeps its place's height; the drop-down shows every item.
        SendMessageW(control, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1),
                     std::max(1, height - Scale(6, dpi)));
        height += Scale(16, dpi) * 6;
      }
      SetWindowPos(control, nullptr, r.left, r.top, r.right - r.left, height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SelectObject(dc, before);
    ReleaseDC(dialog, dc);
    SetWindowPos(dialog, nullptr, 0, 0, Scale(kWidth, dpi), Scale(kHeight, dpi),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    shown = skin.Scaled(SkinDpiFor(dpi)).MakeBitmap();
    try {
      ShapeWindow(dialog, skin, SkinDpiFor(dpi));
    } catch (const std::exception&) {
      // Without a region the dialog stays whole, its skin painted all the same.
    }
    InvalidateRect(dialog, nullptr, TRUE);
  }

  void PlaceFirst(HWND dialog) const {
    RECT r{};
    GetWindowRect(dialog, &r);
    POINT at;
    if (place) {
      at = *place;
    } else {
      // Centred on the screen the first time, never above or left of it.
      at.x = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - int(r.right - r.left)) / 2);
      at.y = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - int(r.bottom - r.top)) / 2);
    }
    SetWindowPos(dialog, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void Leave(HWND dialog, bool applied) {
    selections = Read(dialog);
    RECT r{};
    GetWindowRect(dialog, &r);
    place = POINT{r.left, r.top};
    saved = applied;
    EndDialog(dialog, applied ? 1 : 0);
  }

  void Apply(HWND dialog) {
    try {
      SaveGameOptions(folder, Read(dialog));
    } catch (const std::exception& e) {
      if (showError) showError(dialog, e.what());
      return;
    }
    Leave(dialog, true);
  }

  void DrawButton(const DRAWITEMSTRUCT& item) const {
    RECT r = item.rcItem;
    RECT inDialog = r;
    MapWindowPoints(item.hwndItem, GetParent(item.hwndItem), reinterpret_cast<POINT*>(&inDialog),
                    2);
    PaintPart(item.hDC, shown.get(), inDialog.left, inDialog.top, r.right - r.left,
              r.bottom - r.top);
    if (item.itemState & ODS_SELECTED) {
      DrawEdge(item.hDC, &r, BDR_SUNKENOUTER, BF_RECT);
    } else if (GetPropW(item.hwndItem, kHoverProperty)) {
      DrawEdge(item.hDC, &r, BDR_RAISEDINNER, BF_RECT);
    }
    wchar_t text[16] = {};
    GetWindowTextW(item.hwndItem, text, 16);
    const int oldMode = SetBkMode(item.hDC, TRANSPARENT);
    const COLORREF oldColour = SetTextColor(item.hDC, kButtonText);
    HGDIOBJ before = SelectObject(item.hDC, font.get());
    DrawTextW(item.hDC, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(item.hDC, before);
    SetTextColor(item.hDC, oldColour);
    SetBkMode(item.hDC, oldMode);
  }
};

namespace {

INT_PTR Result(HWND dialog, LONG_PTR result) {
  SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
  return TRUE;
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<OptionsDialog::State*>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (message == WM_INITDIALOG) {
    state = reinterpret_cast<OptionsDialog::State*>(lParam);
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    state->dpi = DpiOf(dialog);
    state->CreateControls(dialog);
    state->Layout(dialog);
    state->Write(dialog, state->selections);
    state->PlaceFirst(dialog);
    return TRUE;
  }
  if (!state) return FALSE;
  // Any button on the bare skin drags the dialog.
  if (DragByMouse(dialog, state->drag, message, wParam, lParam)) return TRUE;
  switch (message) {
    case WM_ERASEBKGND: {
      PaintPart(reinterpret_cast<HDC>(wParam), state->shown.get(), 0, 0,
                Scale(state->skin.Width(), state->dpi), Scale(state->skin.Height(), state->dpi));
      return Result(dialog, 1);
    }
    case WM_CTLCOLORSTATIC: {
      const auto dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, kListText);
      if (IsLabel(GetDlgCtrlID(reinterpret_cast<HWND>(lParam)))) {
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
      }
      SetBkColor(dc, kListBack);
      return reinterpret_cast<INT_PTR>(state->listBrush.get());
    }
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLOREDIT: {
      const auto dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, kListText);
      SetBkColor(dc, kListBack);
      return reinterpret_cast<INT_PTR>(state->listBrush.get());
    }
    case WM_DRAWITEM: {
      state->DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return TRUE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (id == kApplyButton && HIWORD(wParam) == BN_CLICKED) {
        state->Apply(dialog);
      } else if ((id == kCancelButton && HIWORD(wParam) == BN_CLICKED) || id == IDCANCEL) {
        // Cancel, Escape and a close from outside (Alt+F4, the task bar) leave alike.
        state->Leave(dialog, false);
      }
      return TRUE;
    }
    case kDpiChanged: {
      // Moved to a screen of another scale: everything at the new one, where the
      // system suggests.
      state->dpi = LOWORD(wParam);
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      state->Layout(dialog);
      SetWindowPos(dialog, nullptr, suggested->left, suggested->top, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// A dialog template of the window alone, which the dialog procedure fills: no frame,
// no controls, the window text "Form1".
std::vector<WORD> DialogTemplate() {
  std::vector<WORD> words(sizeof(DLGTEMPLATE) / sizeof(WORD), 0);
  DLGTEMPLATE head{};
  head.style = WS_POPUP | DS_NOIDLEMSG;
  head.cdit = 0;
  head.cx = kWidth;
  head.cy = kHeight;
  std::memcpy(words.data(), &head, sizeof(head));
  words.push_back(0);  // no menu
  words.push_back(0);  // the dialog class
  for (const wchar_t* c = kOptionsDialogTitle; *c; ++c) words.push_back(static_cast<WORD>(*c));
  words.push_back(0);
  return words;
}

}  // namespace

OptionsDialog::OptionsDialog(std::string clientFolder, ErrorFn showError)
    : folder_(std::move(clientFolder)), showError_(std::move(showError)) {}

void OptionsDialog::Load(HWND owner) {
  try {
    LoadGameOptions(folder_, selections_);
  } catch (const std::exception& e) {
    if (showError_) showError_(owner, e.what());
  }
}

bool OptionsDialog::Show(HWND owner) {
  State state(folder_, showError_, selections_, place_);
  const std::vector<WORD> dialogTemplate = DialogTemplate();
  const HINSTANCE instance =
      owner ? reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner, GWLP_HINSTANCE))
            : GetModuleHandleW(nullptr);
  const INT_PTR result =
      DialogBoxIndirectParamW(instance, reinterpret_cast<const DLGTEMPLATE*>(dialogTemplate.data()),
                              owner, DialogProc, reinterpret_cast<LPARAM>(&state));
  // A dialog that could not be made leaves its owner as it found it.
  if (result == -1 && owner) EnableWindow(owner, TRUE);
  return result == 1 && state.saved;
}

bool ShowOptionsDialog(HWND owner, const std::string& clientFolder,
                       OptionsDialog::ErrorFn showError) {
  OptionsDialog dialog(clientFolder, std::move(showError));
  dialog.Load(owner);
  return dialog.Show(owner);
}

}  // namespace duskmere::winui
