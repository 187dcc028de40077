#include "app/win32/MainWindow.h"

#include <windowsx.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "app/ErrorBoxText.h"
#include "core/Launcher.h"
#include "platform/Error.h"
#include "platform/Win32.h"
#include "ui/GaugeFill.h"
#include "winui/Dpi.h"
#include "winui/ShapeWindow.h"

namespace duskmere {
namespace {

constexpr wchar_t kClassName[] = L"TFMain";
// A call of another thread waits in the window's queue.
constexpr UINT kRunPostedCalls = WM_APP + 1;

const ButtonPlace* const kButtons[5] = {&kImgBtn1Place, &kImgBtn2Place, &kImgBtn3Place,
                                        &kImgBtn4Place, &kImgBtn5Place};

// The resource name of a skin bitmap: SKIN_ and its file's name in capitals.
std::wstring Upper(const char* name) {
  std::wstring text = L"SKIN_";
  for (const char* c = name; *c != '\0'; ++c)
    text += wchar_t(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
  return text;
}

winui::BitmapOwner Picture(HINSTANCE module, const std::wstring& name, int dpi) {
  return winui::SkinImage::FromResource(module, name.c_str()).Scaled(dpi).MakeBitmap();
}

// The first face of the layout's list that the system has, else the first of it,
// which the system's font mapper then stands in for.
std::wstring SkinFace() {
  HDC dc = ::GetDC(nullptr);
  std::wstring found;
  for (const char* family : kSkinFontFamilies) {
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    const std::wstring name = platform::win::Wide(family);
    name.copy(wanted.lfFaceName, LF_FACESIZE - 1);
    bool present = false;
    ::EnumFontFamiliesExW(
        dc, &wanted,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM seen) -> int {
          *reinterpret_cast<bool*>(seen) = true;
          return 0;
        },
        reinterpret_cast<LPARAM>(&present), 0);
    if (present) {
      found = name;
      break;
    }
  }
  ::ReleaseDC(nullptr, dc);
  return found.empty() ? platform::win::Wide(kSkinFontFamilies[0]) : found;
}

// The work area of the monitor that holds most of place.
RECT WorkArea(const RECT& place) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  if (::GetMonitorInfoW(::MonitorFromRect(&place, MONITOR_DEFAULTTOPRIMARY), &info))
    area = info.rcWork;
  return area;
}

// The resolution the window is drawn at on a monitor of dpi: the monitor's own,
// lowered where the whole window would not fit its work area.
int FittingDpi(int dpi, const RECT& place) {
  const RECT area = WorkArea(place);
  return SkinDpiFitting(dpi, kMainWidth, kMainHeight, area.right - area.left,
                        area.bottom - area.top);
}

}  // namespace

MainWindow::MainWindow(HINSTANCE module) : module_(module) {
  skinArt_ = winui::ResourcePicture::FromResource(module, L"SKIN_MAIN");
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = &MainWindow::Procedure;
  type.hInstance = module;
  type.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  type.hIcon = ::LoadIconW(module, L"MAINICON");
  type.lpszClassName = kClassName;
  ::RegisterClassExW(&type);
  // On the primary monitor, hidden, until ShowCentred places it.
  window_ =
      ::CreateWindowExW(WS_EX_APPWINDOW, kClassName, platform::win::Wide(kMainWindowText).c_str(),
                        WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, 0, 0, kMainWidth,
                        kMainHeight, nullptr, nullptr, module, this);
  if (window_ == nullptr) throw Error("The launcher window cannot be created");
  status_ = platform::win::Wide(kInitialStatusText);
  for (int i = 0; i < 5; ++i) {
    buttons_[i].Create(window_, Place(kButtons[i]->Box));
  }
  // Settings lies above the close cross where the two overlap.
  ::SetWindowPos(buttons_[4].Handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  for (int i = 0; i < 5; ++i) {
    buttons_[i].OnClick = [this, i] {
      if (controller_ == nullptr) return;
      switch (i) {
        case 0:
          controller_->ImgBtn1Click();
          break;
        case 1:
          controller_->ImgBtn2Click();
          break;
        case 2:
          controller_->ImgBtn3Click();
          break;
        case 3:
          controller_->ImgBtn4Click();
          break;
        default:
          controller_->ImgBtn5Click();
          break;
      }
    };
  }
  RECT place;
  ::GetWindowRect(window_, &place);
  Layout(FittingDpi(winui::WindowDpi(window_), place));
  news_ = std::make_unique<winui::NewsBrowser>();
  if (news_->Create(window_, Place(kPanel1Box))) {
    news_->SetHandlers(
        [this] {
          Report("news-loaded");
          if (controller_ != nullptr) controller_->WebBrowser1NavigateComplete2();
        },
        // A page that fails completes nothing: the artwork (or the page before) stays.
        [this] { Report("news-failed"); });
  } else {
    news_.reset();
  }
}

void MainWindow::CreateOptionsDialog(const std::string& clientFolder) {
  // The dialog's failures in the window's error box: over the dialog while it is open.
  options_.emplace(clientFolder, [this](HWND owner, const std::string& message) {
    ShowErrorOver(owner == window_ ? BoxOwner() : owner, message);
  });
  options_->Load(window_);
}

bool MainWindow::TranslateAccelerator(MSG& msg) {
  return news_ != nullptr && news_->TranslateAccelerator(msg);
}

MainWindow::~MainWindow() {
  news_.reset();  // the page's control goes while its window is there
  if (window_ != nullptr && ::IsWindow(window_)) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
}

RECT MainWindow::Place(const LayoutBox& box) const {
  const int left = ScaleSkin(box.Left, dpi_), top = ScaleSkin(box.Top, dpi_);
  return {left, top, ScaleSkin(box.Left + box.Width, dpi_), ScaleSkin(box.Top + box.Height, dpi_)};
}

void MainWindow::Layout(int dpi) {
  dpi_ = SkinDpiFor(dpi);
  if (face_.empty()) face_ = SkinFace();
  scaledSkin_.reset();
  if (dpi_ != kSkinDpi) scaledSkin_ = SkinPixels().Scaled(dpi_).MakeBitmap();
  font_.reset(::CreateFontW(-ScaleSkin(kSkinFontPixels, dpi_), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                            FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                            CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, face_.c_str()));
  for (int i = 0; i < 5; ++i) {
    const std::wstring name = Upper(kButtons[i]->Pictures);
    buttons_[i].SetPictures(Picture(module_, name, dpi_), Picture(module_, name + L"_UP", dpi_),
                            Picture(module_, name + L"_DOWN", dpi_));
    buttons_[i].Move(Place(kButtons[i]->Box));
  }
  // The captions take the width of their text in the face as shown.
  HDC dc = ::GetDC(window_);
  HGDIOBJ old = ::SelectObject(dc, font_.get());
  auto caption = [&](const CaptionPlace& place) {
    const std::wstring text = platform::win::Wide(place.Caption);
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
    const RECT at = Place({place.Left, place.Top, 0, kLabelHeight});
    return RECT{at.left, at.top, at.left + size.cx, at.bottom};
  };
  label1_ = caption(kLabel1Place);
  label2_ = caption(kLabel2Place);
  ::SelectObject(dc, old);
  ::ReleaseDC(window_, dc);
  if (shaped_) winui::ShapeWindow(window_, SkinPixels(), dpi_);
  if (news_ != nullptr) news_->Move(Place(kPanel1Box));
  ::SetWindowPos(window_, nullptr, 0, 0, ScaleSkin(kMainWidth, dpi_), ScaleSkin(kMainHeight, dpi_),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::InvalidateRect(window_, nullptr, FALSE);
}

void MainWindow::ShowCentred() {
  RECT place;
  ::GetWindowRect(window_, &place);
  const RECT area = WorkArea(place);
  const int width = place.right - place.left, height = place.bottom - place.top;
  ::SetWindowPos(window_, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ::ShowWindow(window_, SW_SHOW);
  ::UpdateWindow(window_);
}

void MainWindow::Report(const std::string& line) const {
  if (!report_) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void MainWindow::Invalidate(const LayoutBox& box) {
  const RECT r = Place(box);
  ::InvalidateRect(window_, &r, FALSE);
}

void MainWindow::SetStatusText(const std::string& text) {
  Report("status " + text);
  status_ = platform::win::Wide(text);
  Invalidate(kLabel3Box);
}

void MainWindow::SetGauge(Gauge& gauge, std::int64_t max, std::int64_t progress) {
  gauge.Max = max;
  gauge.Progress = progress;
  Invalidate(gauge.Box);
}

void MainWindow::SetFileGaugeMax(std::int64_t maximum) {
  Report("file-gauge-max " + std::to_string(maximum));
  SetGauge(gauge1_, maximum, gauge1_.Progress);
}

void MainWindow::SetFileGaugeProgress(std::int64_t progress) {
  Report("file-gauge " + std::to_string(progress));
  SetGauge(gauge1_, gauge1_.Max, progress);
}

void MainWindow::SetTotalGaugeMax(std::int64_t maximum) {
  Report("total-gauge-max " + std::to_string(maximum));
  SetGauge(gauge2_, maximum, gauge2_.Progress);
}

void MainWindow::SetTotalGaugeProgress(std::int64_t progress) {
  Report("total-gauge " + std::to_string(progress));
  SetGauge(gauge2_, gauge2_.Max, progress);
}

void MainWindow::SetSpeedText(const std::string& text) {
  Report("speed " + text);
  speed_ = platform::win::Wide(text);
  Invalidate(kLabel4Box);
}

void MainWindow::SetButtonsVisible(bool visible) {
  Report(std::string("buttons ") + (visible ? "1" : "0"));
  buttons_[0].SetVisible(visible);
  buttons_[1].SetVisible(visible);
}

void MainWindow::Repaint() {
  ::RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void MainWindow::ShapeToSkin() {
  winui::ShapeWindow(window_, SkinPixels(), dpi_);
  shaped_ = true;
  Report("shaped " + std::to_string(dpi_) + " " + platform::win::Narrow(face_));
}

void MainWindow::Navigate(const std::string& url) {
  Report("navigate " + url);
  // Without the system's page control the skin's artwork shows where the news goes.
  if (news_ != nullptr) news_->Navigate(platform::win::Wide(url));
}

void MainWindow::ShowNewsPanel() {
  Report("news-panel");
  if (news_ != nullptr) news_->Show(true);
}

HWND MainWindow::BoxOwner() const {
  // A box over a hidden or disabled window would be placed badly or take no input.
  return ::IsWindowVisible(window_) && ::IsWindowEnabled(window_) ? window_ : nullptr;
}

void MainWindow::ShowError(const std::string& message) {
  ShowErrorOver(BoxOwner(), message);
}

void MainWindow::ShowErrorOver(HWND owner, const std::string& message) {
  Report("error " + message);
  ::MessageBoxW(owner, platform::win::Wide(ErrorBoxText(message)).c_str(),
                platform::win::Wide(kApplicationTitle).c_str(), MB_OK | MB_ICONERROR);
}

void MainWindow::ShowMessage(const std::string& text) {
  Report("message " + text);
  ::MessageBoxW(BoxOwner(), platform::win::Wide(text).c_str(),
                platform::win::Wide(kApplicationTitle).c_str(), MB_OK);
}

void MainWindow::ShowOptionsDialog() {
  if (!options_) return;
  Report("options");
  // Modal: the window stays disabled until the dialog is left; a pass goes on
  // meanwhile, its reports applied from the dialog's message loop.
  const bool saved = options_->Show(window_);
  Report(saved ? "options-saved" : "options-left");
}

void MainWindow::Close() {
  ::SendMessageW(window_, WM_CLOSE, 0, 0);
}

void MainWindow::PostToUiThread(std::function<void()> call) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(postedLock_);
    wake = posted_.empty();
    posted_.push_back(std::move(call));
  }
  if (wake) ::PostMessageW(window_, kRunPostedCalls, 0, 0);
}

void MainWindow::RunPostedCalls() {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> hold(postedLock_);
      if (posted_.empty()) return;
      call = std::move(posted_.front());
      posted_.pop_front();
    }
    call();
    if (closing_) return;
  }
}

bool MainWindow::OnControl(POINT at) const {
  const RECT places[] = {label1_,           label2_,           Place(kLabel3Box),
                         Place(kLabel4Box), Place(kGauge1Box), Place(kGauge2Box)};
  for (const RECT& r : places)
    if (::PtInRect(&r, at)) return true;
  return false;
}

winui::SkinImage MainWindow::SkinPixels() const {
  return winui::SkinImage::FromResource(module_, L"SKIN_MAIN");
}

void MainWindow::Paint(HDC target, const RECT& area) {
  const int width = area.right - area.left, height = area.bottom - area.top;
  if (width <= 0 || height <= 0) return;
  // Drawn off screen first, so that nothing flickers: the part to paint alone (a
  // gauge's step repaints the gauge), in the window's coordinates.
  HDC dc = ::CreateCompatibleDC(target);
  winui::BitmapOwner canvas(::CreateCompatibleBitmap(target, width, height));
  HGDIOBJ oldCanvas = ::SelectObject(dc, canvas.get());
  ::SetViewportOrgEx(dc, -area.left, -area.top, nullptr);

  if (scaledSkin_) {
    HDC skin = ::CreateCompatibleDC(target);
    HGDIOBJ oldSkin = ::SelectObject(skin, scaledSkin_.get());
    ::BitBlt(dc, area.left, area.top, width, height, skin, area.left, area.top, SRCCOPY);
    ::SelectObject(skin, oldSkin);
    ::DeleteDC(skin);
  } else {
    skinArt_.Draw(dc, 0, 0);
  }

  for (const Gauge* gauge : {&gauge1_, &gauge2_}) {
    const RECT r = Place(gauge->Box);
    const int fill = GaugeFillWidth(r.right - r.left, gauge->Progress, gauge->Max);
    winui::BrushOwner bar(::CreateSolidBrush(winui::ColorOf(gauge->Color)));
    winui::BrushOwner back(::CreateSolidBrush(winui::ColorOf(kGaugeBackColor)));
    const RECT filled{r.left, r.top, r.left + fill, r.bottom};
    const RECT rest{r.left + fill, r.top, r.right, r.bottom};
    ::FillRect(dc, &filled, bar.get());
    ::FillRect(dc, &rest, back.get());
  }

  HGDIOBJ oldFont = ::SelectObject(dc, font_.get());
  ::SetBkMode(dc, TRANSPARENT);
  auto text = [&](const std::wstring& s, RECT r, unsigned color, UINT align) {
    ::SetTextColor(dc, winui::ColorOf(color));
    ::DrawTextW(dc, s.c_str(), int(s.size()), &r, align | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
  };
  text(platform::win::Wide(kLabel1Place.Caption), label1_, kCaptionColor, DT_LEFT);
  text(platform::win::Wide(kLabel2Place.Caption), label2_, kCaptionColor, DT_LEFT);
  // A long status is centred and clipped to its place.
  text(status_, Place(kLabel3Box), kStatusColor, DT_CENTER);
  text(speed_, Place(kLabel4Box), kCaptionColor, DT_RIGHT);
  ::SelectObject(dc, oldFont);

  ::SetViewportOrgEx(dc, 0, 0, nullptr);
  ::BitBlt(target, area.left, area.top, width, height, dc, 0, 0, SRCCOPY);
  ::SelectObject(dc, oldCanvas);
  ::DeleteDC(dc);
}

LRESULT CALLBACK MainWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    reinterpret_cast<MainWindow*>(create->lpCreateParams)->window_ = window;
  }
  auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  return self->Handle(message, wParam, lParam);
}

LRESULT MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // the skin covers the window: its own colour never shows
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(window_, &paint);
      Paint(dc, paint.rcPaint);
      ::EndPaint(window_, &paint);
      if (!painted_) {
        painted_ = true;
        ::GdiFlush();
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        Report("first-paint " +
               std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      }
      return 0;
    }
    case kRunPostedCalls:
      RunPostedCalls();
      return 0;
    case WM_DPICHANGED: {
      // Moved onto a monitor of another resolution: drawn anew for it, where the
      // system suggests.
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      Layout(FittingDpi(HIWORD(wParam), *suggested));
      ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_XBUTTONDOWN:
      // A press on a caption, the status line or a gauge is theirs: no drag.
      if (OnControl({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)})) return 0;
      winui::DragByMouse(window_, drag_, message, wParam, lParam);
      return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
    case WM_XBUTTONUP:
    case WM_CAPTURECHANGED:
      if (winui::DragByMouse(window_, drag_, message, wParam, lParam)) return 0;
      break;
    case WM_CLOSE:
      // Every close (Cancel, the close cross, START, the system's request) ends here.
      if (closing_) return 0;
      closing_ = true;
      Report("closing");
      if (controller_ != nullptr) controller_->WindowClosing();
      news_.reset();
      ::DestroyWindow(window_);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace duskmere
