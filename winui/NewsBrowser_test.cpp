#include "winui/NewsBrowser.h"

#include <exdisp.h>
#include <exdispid.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/HttpServer.h"

namespace duskmere::winui {
namespace {

using duskmere::testing::HttpServer;
using duskmere::testing::RefusingPort;

std::wstring WideOf(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// A plain top-level window for the panel to live in.
class Parent {
 public:
  Parent() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DuskmereTestNewsParent";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"parent", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480,
                              nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~Parent() { DestroyWindow(window_); }
  HWND Window() const { return window_; }

 private:
  HWND window_ = nullptr;
};

// Runs the thread's messages until done() holds. The bound only keeps a broken
// control from hanging the run: every wait here ends by an event long before.
template <typename Done>
bool PumpUntil(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    } else {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
  }
  return true;
}

// What the panel reported and handed to the player's browser.
struct Seen {
  int completed = 0;
  int failed = 0;
  std::vector<std::wstring> opened;
};

void Watch(NewsBrowser& panel, Seen& seen) {
  panel.SetHandlers([&seen] { ++seen.completed; }, [&seen] { ++seen.failed; });
}

// Whether the system has the HTML engine the control shows pages with (mshtml's
// HTMLDocument class); the Wine prefix of the tests has it switched off.
bool HasHtmlEngine() {
  constexpr CLSID kHtmlDocument = {
      0x25336920, 0x03F9, 0x11CF, {0x8F, 0xD0, 0x00, 0xAA, 0x00, 0x68, 0x6F, 0x13}};
  IClassFactory* engine = nullptr;
  const bool has =
      SUCCEEDED(CoGetClassObject(kHtmlDocument, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                 reinterpret_cast<void**>(&engine)));
  if (engine) engine->Release();
  return has;
}

void Go(IWebBrowser2* control, const std::wstring& url) {
  BSTR address = SysAllocString(url.c_str());
  VARIANT none;
  VariantInit(&none);
  control->Navigate(address, &none, &none, &none, &none);
  SysFreeString(address);
}

TEST(NewsBrowserTest, TheNewsPageLoadsOrIsReportedAndNothingWaits) {
  HttpServer news;
  news.Body("/news.html", "<html><body><h1>News</h1></body></html>", "text/html");
  Parent parent;
  Seen seen;
  NewsBrowser panel([&seen](const std::wstring& url) { seen.opened.push_back(url); });
  Watch(panel, seen);
  // Wine has the control (what it draws without its HTML engine is another matter).
  ASSERT_TRUE(panel.Create(parent.Window(), RECT{10, 20, 410, 320}));
  ASSERT_NE(panel.Window(), nullptr);
  ASSERT_NE(panel.Control(), nullptr);
  EXPECT_EQ(GetParent(panel.Window()), parent.Window());
  EXPECT_FALSE(IsWindowVisible(panel.Window()));
  RECT place{};
  GetWindowRect(panel.Window(), &place);
  MapWindowPoints(nullptr, parent.Window(), reinterpret_cast<POINT*>(&place), 2);
  EXPECT_EQ(place.left, 10);
  EXPECT_EQ(place.bottom, 320);

  panel.Navigate(WideOf(news.Url("/news.html")));
  // Navigate returned before anything was loaded: the page comes from the loop.
  EXPECT_EQ(seen.completed + seen.failed, 0);
  ASSERT_TRUE(PumpUntil([&] { return seen.completed + seen.failed > 0; }));
  EXPECT_EQ(seen.completed + seen.failed, 1);
  if (seen.completed) {
    EXPECT_EQ(news.CountRequests("/news.html"), 1u);
  }
  if (!HasHtmlEngine()) {
    // Nothing to show the page with: it is reported failed and never fetched (the
    // control's network stack, and its threads, are not started for it).
    EXPECT_EQ(seen.failed, 1);
    EXPECT_EQ(news.CountRequests("/news.html"), 0u);
  }

  const auto shown = [&] {
    return (GetWindowLongPtrW(panel.Window(), GWL_STYLE) & WS_VISIBLE) != 0;
  };
  panel.Show(true);
  EXPECT_TRUE(shown());
  panel.Move(RECT{0, 0, 200, 100});
  GetClientRect(panel.Window(), &place);
  EXPECT_EQ(place.right, 200);
  EXPECT_EQ(place.bottom, 100);
  panel.Show(false);
  EXPECT_FALSE(shown());
}

TEST(NewsBrowserTest, LinksOffTheNewsSiteGoToThePlayersBrowser) {
  HttpServer news;
  HttpServer other;  // another port: another site
  news.Body("/news.html", "<html><body>News</body></html>", "text/html");
  news.Body("/more.html", "<html><body>More</body></html>", "text/html");
  other.Body("/shop.html", "<html><body>Shop</body></html>", "text/html");
  Parent parent;
  Seen seen;
  NewsBrowser panel([&seen](const std::wstring& url) { seen.opened.push_back(url); });
  Watch(panel, seen);
  ASSERT_TRUE(panel.Create(parent.Window(), RECT{0, 0, 400, 300}));
  panel.Navigate(WideOf(news.Url("/news.html")));
  ASSERT_TRUE(PumpUntil([&] { return seen.completed + seen.failed > 0; }));

  // Followed in the page, as a click on a link would: a local file is dropped, the
  // other site opens outside, a page of the news site is fetched in the panel.
  Go(panel.Control(), L"file:///C:/windows/win.ini");
  Go(panel.Control(), WideOf(other.Url("/shop.html")));
  ASSERT_TRUE(PumpUntil([&] { return !seen.opened.empty(); }));
  EXPECT_EQ(seen.opened, std::vector<std::wstring>{WideOf(other.Url("/shop.html"))});
  EXPECT_EQ(other.CountRequests("/shop.html"), 0u);

  Go(panel.Control(), WideOf(news.Url("/more.html")));
  ASSERT_TRUE(PumpUntil([&] { return news.CountRequests("/more.html") > 0; }));
  EXPECT_EQ(seen.opened.size(), 1u);
  BSTR location = nullptr;
  panel.Control()->get_LocationURL(&location);
  const std::wstring at = location ? location : L"";
  SysFreeString(location);
  EXPECT_EQ(at.find(L"file:"), std::wstring::npos) << std::string(at.begin(), at.end());
}

TEST(NewsBrowserTest, PagesThatCannotBeShownEndInFailed) {
  RefusingPort refusing;
  HttpServer news;
  Parent parent;
  Seen seen;
  NewsBrowser panel([&seen](const std::wstring& url) { seen.opened.push_back(url); });
  Watch(panel, seen);
  ASSERT_TRUE(panel.Create(parent.Window(), RECT{0, 0, 400, 300}));
  // A news address that is a local file is never navigated to.
  panel.Navigate(L"file:///C:/windows/win.ini");
  EXPECT_EQ(seen.failed, 0);  // reported from the loop, not from inside Navigate
  ASSERT_TRUE(PumpUntil([&] { return seen.failed > 0; }));
  EXPECT_EQ(seen.completed, 0);
  EXPECT_TRUE(seen.opened.empty());

  // A server that refuses the connection.
  seen = {};
  panel.Navigate(WideOf(refusing.Url("/news.html")));
  ASSERT_TRUE(PumpUntil([&] { return seen.failed + seen.completed > 0; }));
  EXPECT_EQ(seen.failed, 1);
  EXPECT_EQ(seen.completed, 0);
}

TEST(NewsBrowserTest, WithoutTheControlNothingIsLeftAndNothingReported) {
  HttpServer news;
  news.Body("/news.html", "<html></html>", "text/html");
  // A thread of the multithreaded apartment cannot host the control.
  std::thread([&] {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
      Parent parent;
      Seen seen;
      NewsBrowser panel([&seen](const std::wstring& url) { seen.opened.push_back(url); });
      Watch(panel, seen);
      EXPECT_FALSE(panel.Create(parent.Window(), RECT{0, 0, 400, 300}));
      EXPECT_EQ(panel.Window(), nullptr);
      EXPECT_EQ(panel.Control(), nullptr);
      panel.Navigate(WideOf(news.Url("/news.html")));
      panel.Show(true);
      panel.Move(RECT{0, 0, 10, 10});
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      EXPECT_EQ(seen.completed + seen.failed, 0);
      EXPECT_EQ(news.CountRequests("/news.html"), 0u);
    }
    CoUninitialize();
  }).join();
  // Nor without a parent window.
  NewsBrowser panel;
  EXPECT_FALSE(panel.Create(nullptr, RECT{0, 0, 10, 10}));
  EXPECT_EQ(panel.Window(), nullptr);
}

}  // namespace
}  // namespace duskmere::winui

namespace duskmere::winui {
namespace {

// The container's event sink, as the control holds it.
IDispatch* SinkOf(IWebBrowser2* control) {
  IConnectionPointContainer* points = nullptr;
  IConnectionPoint* point = nullptr;
  IEnumConnections* list = nullptr;
  IDispatch* sink = nullptr;
  if (SUCCEEDED(control->QueryInterface(IID_IConnectionPointContainer,
                                        reinterpret_cast<void**>(&points))) &&
      SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &point)) &&
      SUCCEEDED(point->EnumConnections(&list))) {
    CONNECTDATA data{};
    ULONG got = 0;
    if (list->Next(1, &data, &got) == S_OK && got == 1) {
      data.pUnk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&sink));
      data.pUnk->Release();
    }
  }
  if (list) list->Release();
  if (point) point->Release();
  if (points) points->Release();
  return sink;
}

// Arguments of one event, given in the order of its declaration.
class Event {
 public:
  ~Event() {
    for (BSTR b : texts_) SysFreeString(b);
  }
  Event& Dispatch(IDispatch* value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = value;
    args_.push_back(v);
    return *this;
  }
  // A text passed by reference, as the control passes its addresses.
  Event& Text(const std::wstring& text) {
    texts_.push_back(SysAllocString(text.c_str()));
    refs_.push_back(std::make_unique<VARIANT>());
    VariantInit(refs_.back().get());
    refs_.back()->vt = VT_BSTR;
    refs_.back()->bstrVal = texts_.back();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_VARIANT;
    v.pvarVal = refs_.back().get();
    args_.push_back(v);
    return *this;
  }
  Event& Empty() {
    VARIANT v;
    VariantInit(&v);
    args_.push_back(v);
    return *this;
  }
  Event& Cancel() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_BOOL;
    v.pboolVal = &cancel_;
    args_.push_back(v);
    return *this;
  }
  // Delivers the event to sink; true when the sink cancelled it.
  bool To(IDispatch* sink, DISPID id) {
    std::vector<VARIANT> reversed(args_.rbegin(), args_.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    return cancel_ == VARIANT_TRUE;
  }

 private:
  std::vector<VARIANT> args_;
  std::vector<BSTR> texts_;
  std::vector<std::unique_ptr<VARIANT>> refs_;
  VARIANT_BOOL cancel_ = VARIANT_FALSE;
};

// The events that a control with its HTML engine sends (Wine's here has none), as
// the control sends them to the container's sink.
TEST(NewsBrowserTest, TheControlsEventsAsAPageWithFramesAndLinksSendsThem) {
  Parent parent;
  Seen seen;
  NewsBrowser panel([&seen](const std::wstring& url) { seen.opened.push_back(url); });
  Watch(panel, seen);
  ASSERT_TRUE(panel.Create(parent.Window(), RECT{0, 0, 400, 300}));
  panel.Navigate(L"http://127.0.0.1:9/news.html");
  IDispatch* sink = SinkOf(panel.Control());
  ASSERT_NE(sink, nullptr);
  IDispatch* page = panel.Control();
  IDispatch* frame = sink;  // any other object stands for a frame of the page
  seen = {};

  // The page has loaded: reported; its frames' loads and a blank page are not.
  Event().Dispatch(frame).Text(L"http://video.example/embed").To(sink, DISPID_DOCUMENTCOMPLETE);
  Event().Dispatch(page).Text(L"about:blank").To(sink, DISPID_DOCUMENTCOMPLETE);
  EXPECT_EQ(seen.completed, 0);
  Event().Dispatch(page).Text(L"http://127.0.0.1:9/news.html").To(sink, DISPID_DOCUMENTCOMPLETE);
  EXPECT_EQ(seen.completed, 1);
  // A page of the control's own (its error pages) counts as a failure, not a load.
  Event().Dispatch(page).Text(L"res://ieframe.dll/dnserror.htm").To(sink, DISPID_DOCUMENTCOMPLETE);
  EXPECT_EQ(seen.failed, 1);
  EXPECT_EQ(seen.completed, 1);

  // A frame that fails is the page's business; the page failing is reported, and the
  // control shows no error page of its own.
  auto navigateError = [&](IDispatch* where) {
    return Event()
        .Dispatch(where)
        .Text(L"http://127.0.0.1:9/x")
        .Empty()
        .Empty()
        .Cancel()
        .To(sink, DISPID_NAVIGATEERROR);
  };
  EXPECT_FALSE(navigateError(frame));
  EXPECT_EQ(seen.failed, 1);
  EXPECT_TRUE(navigateError(page));
  EXPECT_EQ(seen.failed, 2);

  // Frames: anything on the web, never a file; nothing of it leaves the panel.
  auto beforeNavigate = [&](IDispatch* where, const std::wstring& url) {
    return Event().Dispatch(where).Text(url).Empty().Empty().Empty().Empty().Cancel().To(
        sink, DISPID_BEFORENAVIGATE2);
  };
  EXPECT_FALSE(beforeNavigate(frame, L"https://video.example/embed"));
  EXPECT_TRUE(beforeNavigate(frame, L"file:///C:/windows/win.ini"));
  EXPECT_TRUE(seen.opened.empty());
  // The page: its own site stays, another site leaves.
  EXPECT_FALSE(beforeNavigate(page, L"http://127.0.0.1:9/more.html"));
  EXPECT_TRUE(beforeNavigate(page, L"http://localhost:9/more.html"));
  EXPECT_EQ(seen.opened, std::vector<std::wstring>{L"http://localhost:9/more.html"});

  // A link for a new window: never in the launcher; a web address opens outside.
  seen.opened.clear();
  auto newWindow = [&](const std::wstring& url) {
    return Event()
        .Empty()
        .Cancel()
        .Empty()
        .Text(L"http://127.0.0.1:9/news.html")
        .Text(url)
        .To(sink, DISPID_NEWWINDOW3);
  };
  EXPECT_TRUE(newWindow(L"http://127.0.0.1:9/more.html"));
  EXPECT_TRUE(newWindow(L"file:///C:/windows/win.ini"));
  EXPECT_TRUE(newWindow(L"ms-settings:"));
  EXPECT_EQ(seen.opened, std::vector<std::wstring>{L"http://127.0.0.1:9/more.html"});
  sink->Release();
}

}  // namespace
}  // namespace duskmere::winui
