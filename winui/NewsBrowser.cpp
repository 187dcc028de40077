#include "winui/NewsBrowser.h"

#include <exdisp.h>
#include <exdispid.h>
#include <mshtmhst.h>
#include <mshtml.h>
#include <ole2.h>
#include <shellapi.h>

#include <string>
#include <string_view>

#include "ui/NewsLink.h"

namespace duskmere::winui {
namespace {

constexpr const wchar_t* kPanelClass = L"DuskmereNewsPanel";
// Posted to the panel: a navigation failed before the control could report it.
constexpr UINT kFailedMessage = WM_APP + 0x31;
// The class of the HTML engine's document (mshtml's HTMLDocument), which the control
// shows pages with.
constexpr CLSID kHtmlDocument = {
    0x25336920, 0x03F9, 0x11CF, {0x8F, 0xD0, 0x00, 0xAA, 0x00, 0x68, 0x6F, 0x13}};

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  }
  return out;
}

// An event argument, with the references the control passes followed.
const VARIANT& Arg(const DISPPARAMS* params, UINT fromLast) {
  static const VARIANT empty{};
  if (!params || fromLast >= params->cArgs) return empty;
  const VARIANT* v = &params->rgvarg[params->cArgs - 1 - fromLast];
  while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  return *v;
}

std::wstring ArgText(const DISPPARAMS* params, UINT fromLast) {
  const VARIANT& v = Arg(params, fromLast);
  if (v.vt == VT_BSTR && v.bstrVal) return std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
  if (v.vt == (VT_BYREF | VT_BSTR) && v.pbstrVal && *v.pbstrVal) {
    return std::wstring(*v.pbstrVal, SysStringLen(*v.pbstrVal));
  }
  return {};
}

IDispatch* ArgDispatch(const DISPPARAMS* params, UINT fromLast) {
  const VARIANT& v = Arg(params, fromLast);
  if (v.vt == VT_DISPATCH) return v.pdispVal;
  if (v.vt == (VT_BYREF | VT_DISPATCH) && v.ppdispVal) return *v.ppdispVal;
  return nullptr;
}

void CancelArg(const DISPPARAMS* params, UINT fromLast) {
  const VARIANT& v = Arg(params, fromLast);
  if (v.vt == (VT_BYREF | VT_BOOL) && v.pboolVal) *v.pboolVal = VARIANT_TRUE;
}

bool SameObject(IUnknown* a, IUnknown* b) {
  if (!a || !b) return false;
  IUnknown* ua = nullptr;
  IUnknown* ub = nullptr;
  const bool same = SUCCEEDED(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua))) &&
                    SUCCEEDED(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub))) &&
                    ua == ub;
  if (ua) ua->Release();
  if (ub) ub->Release();
  return same;
}

void OpenInShell(const std::wstring& url) {
  ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

template <typename T>
void ReleaseAndClear(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

// The container's side of the control: client site, in-place site and frame, the
// document host's user-interface handler, and the sink of the control's events.
class Site final : public IOleClientSite,
                   public IOleInPlaceSite,
                   public IOleInPlaceFrame,
                   public IDocHostUIHandler,
                   public IDispatch {
 public:
  explicit Site(NewsBrowser::Host* host) : host_(host) {}
  // The host is going away; later calls of the control do nothing.
  void Detach() { host_ = nullptr; }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceSite) {
      *out = static_cast<IOleInPlaceSite*>(this);
    } else if (riid == IID_IOleInPlaceUIWindow || riid == IID_IOleInPlaceFrame) {
      *out = static_cast<IOleInPlaceFrame*>(this);
    } else if (riid == IID_IDocHostUIHandler) {
      *out = static_cast<IDocHostUIHandler*>(this);
    } else if (riid == IID_IDispatch || riid == DIID_DWebBrowserEvents2) {
      *out = static_cast<IDispatch*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(WINBOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow (of the in-place site and of the frame alike: the panel)
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* out) override;
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(WINBOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc,
                                             LPRECT pos, LPRECT clip,
                                             LPOLEINPLACEFRAMEINFO info) override;
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(WINBOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT rect) override;

  // IOleInPlaceUIWindow, IOleInPlaceFrame: no tool space, menus or status line.
  HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
  HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override {
    return INPLACE_E_NOTOOLSPACE;
  }
  HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(WINBOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

  // IDocHostUIHandler: no border, no context menu, the page drawn at the screen's
  // scale; nothing dropped on the panel is opened.
  HRESULT STDMETHODCALLTYPE ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHostInfo(DOCHOSTUIINFO* info) override {
    if (!info) return E_POINTER;
    // DOCHOSTUIFLAG_DPI_AWARE: the page is scaled to the screen's resolution.
    constexpr DWORD kDpiAware = 0x40000000;
    info->dwFlags = DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_DIALOG |
                    DOCHOSTUIFLAG_DISABLE_HELP_MENU | kDpiAware;
    info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*,
                                   IOleInPlaceFrame*, IOleInPlaceUIWindow*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE HideUI() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE UpdateUI() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(WINBOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(WINBOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, WINBOOL) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, const GUID*, DWORD) override {
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetOptionKeyPath(LPOLESTR* key, DWORD) override {
    if (key) *key = nullptr;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget*, IDropTarget** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetExternal(IDispatch** out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE TranslateUrl(DWORD, LPWSTR, LPWSTR* out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE FilterDataObject(IDataObject*, IDataObject** out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }

  // IDispatch: the control's DWebBrowserEvents2.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) override;

 private:
  ~Site() = default;
  ULONG refs_ = 1;
  NewsBrowser::Host* host_;
};

struct NewsBrowser::Host {
  OpenFn openOutside;
  std::function<void()> onComplete;
  std::function<void()> onFailed;
  HWND panel = nullptr;
  bool oleStarted = false;
  Site* site = nullptr;
  IOleObject* ole = nullptr;
  IWebBrowser2* browser = nullptr;
  IConnectionPoint* events = nullptr;
  DWORD cookie = 0;
  bool showsPages = false;  // the system has the HTML engine the control draws pages with
  std::string newsUrl;      // UTF-8: the site the panel keeps to

  void Failed() {
    if (onFailed) onFailed();
  }
  void Completed() {
    if (onComplete) onComplete();
  }
  bool IsPage(IDispatch* frame) const { return SameObject(frame, browser); }
  RECT PanelRect() const {
    RECT r{};
    if (panel) GetClientRect(panel, &r);
    return r;
  }
  void PlaceControl(const RECT& r) const {
    if (!ole) return;
    IOleInPlaceObject* inPlace = nullptr;
    if (SUCCEEDED(ole->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)))) {
      inPlace->SetObjectRects(&r, &r);
      inPlace->Release();
    }
  }
  void Close();
};

HRESULT Site::GetWindow(HWND* out) {
  if (!out) return E_POINTER;
  *out = host_ ? host_->panel : nullptr;
  return *out ? S_OK : E_FAIL;
}

HRESULT Site::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos,
                               LPRECT clip, LPOLEINPLACEFRAMEINFO info) {
  if (!frame || !doc || !pos || !clip || !info) return E_POINTER;
  *frame = static_cast<IOleInPlaceFrame*>(this);
  AddRef();
  *doc = nullptr;
  const RECT r = host_ ? host_->PanelRect() : RECT{};
  *pos = r;
  *clip = r;
  info->fMDIApp = FALSE;
  info->hwndFrame = host_ && host_->panel ? GetAncestor(host_->panel, GA_ROOT) : nullptr;
  info->haccel = nullptr;
  info->cAccelEntries = 0;
  return S_OK;
}

HRESULT Site::OnPosRectChange(LPCRECT rect) {
  if (host_ && rect) host_->PlaceControl(*rect);
  return S_OK;
}

HRESULT Site::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                     UINT*) {
  if (!host_ || !host_->browser) return S_OK;
  NewsBrowser::Host& host = *host_;
  switch (id) {
    case DISPID_BEFORENAVIGATE2: {
      // (pDisp, URL, Flags, TargetFrameName, PostData, Headers, Cancel)
      const std::wstring url = ArgText(params, 1);
      const NewsTarget where =
          host.IsPage(ArgDispatch(params, 0)) ? NewsTarget::Page : NewsTarget::Frame;
      const NewsLinkAction action = NewsLinkActionFor(host.newsUrl, Utf8(url), where);
      if (action != NewsLinkAction::Show) CancelArg(params, 6);
      if (action == NewsLinkAction::OpenOutside && host.openOutside) host.openOutside(url);
      break;
    }
    case DISPID_NEWWINDOW3: {
      // (ppDisp, Cancel, dwFlags, bstrUrlContext, bstrUrl)
      const std::wstring url = ArgText(params, 4);
      CancelArg(params, 1);
      if (NewsLinkActionFor(host.newsUrl, Utf8(url), NewsTarget::NewWindow) ==
              NewsLinkAction::OpenOutside &&
          host.openOutside) {
        host.openOutside(url);
      }
      break;
    }
    case DISPID_DOCUMENTCOMPLETE: {
      // (pDisp, URL): the page (not one of its frames) has loaded.
      if (!host.IsPage(ArgDispatch(params, 0))) break;
      const std::string url = Utf8(ArgText(params, 1));
      if (WebOriginOf(url)) {
        host.Completed();
      } else if (NewsLinkActionFor(host.newsUrl, url, NewsTarget::Page) != NewsLinkAction::Show) {
        // Whatever got past the navigation rule (an error page of the control's own,
        // a file) is not shown.
        host.Failed();
      }
      break;
    }
    case DISPID_NAVIGATEERROR: {
      // (pDisp, URL, TargetFrameName, StatusCode, Cancel): no error page of the
      // control's own; the window shows its artwork instead.
      if (!host.IsPage(ArgDispatch(params, 0))) break;
      CancelArg(params, 4);
      host.Failed();
      break;
    }
    default:
      break;
  }
  return S_OK;
}

void NewsBrowser::Host::Close() {
  if (site) site->Detach();
  if (events) {
    events->Unadvise(cookie);
    ReleaseAndClear(events);
  }
  if (browser) browser->Stop();
  ReleaseAndClear(browser);
  if (ole) {
    ole->Close(OLECLOSE_NOSAVE);
    ole->SetClientSite(nullptr);
    ReleaseAndClear(ole);
  }
  ReleaseAndClear(site);
  if (panel) {
    SetWindowLongPtrW(panel, GWLP_USERDATA, 0);
    DestroyWindow(panel);
    panel = nullptr;
  }
  if (oleStarted) OleUninitialize();
  oleStarted = false;
}

namespace {

LRESULT CALLBACK PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* host = reinterpret_cast<NewsBrowser::Host*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == kFailedMessage) {
    if (host) host->Failed();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterPanelClass(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  if (GetClassInfoExW(instance, kPanelClass, &wc)) return true;
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = PanelProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kPanelClass;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

NewsBrowser::NewsBrowser() : NewsBrowser(OpenInShell) {}

NewsBrowser::NewsBrowser(OpenFn openOutside) : host_(std::make_unique<Host>()) {
  host_->openOutside = std::move(openOutside);
}

NewsBrowser::~NewsBrowser() {
  host_->Close();
}

bool NewsBrowser::Create(HWND parent, RECT area) {
  Host& host = *host_;
  if (host.panel || !parent) return false;
  // OleInitialize is counted: S_FALSE (the thread had it already) is paired too.
  const HRESULT started = OleInitialize(nullptr);
  if (FAILED(started)) return false;
  host.oleStarted = true;
  const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(parent, GWLP_HINSTANCE));
  if (!RegisterPanelClass(instance)) {
    host.Close();
    return false;
  }
  host.panel = CreateWindowExW(0, kPanelClass, L"", WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS,
                               area.left, area.top, area.right - area.left, area.bottom - area.top,
                               parent, nullptr, instance, nullptr);
  if (!host.panel) {
    host.Close();
    return false;
  }
  SetWindowLongPtrW(host.panel, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&host));
  host.site = new Site(&host);
  IConnectionPointContainer* points = nullptr;
  const RECT r = host.PanelRect();
  const bool ready =
      SUCCEEDED(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                 reinterpret_cast<void**>(&host.ole))) &&
      SUCCEEDED(host.ole->SetClientSite(static_cast<IOleClientSite*>(host.site))) &&
      SUCCEEDED(host.ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr,
                                 static_cast<IOleClientSite*>(host.site), 0, host.panel, &r)) &&
      SUCCEEDED(
          host.ole->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&host.browser))) &&
      SUCCEEDED(host.browser->QueryInterface(IID_IConnectionPointContainer,
                                             reinterpret_cast<void**>(&points))) &&
      SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &host.events)) &&
      SUCCEEDED(host.events->Advise(static_cast<IDispatch*>(host.site), &host.cookie));
  if (points) points->Release();
  if (!ready) {
    // Unadvise of a cookie never given does nothing harmful, but is not asked.
    if (host.events && host.cookie == 0) ReleaseAndClear(host.events);
    host.Close();
    return false;
  }
  // Without the HTML engine (a system with the control but not its engine, as Wine
  // without one) the control fetches the page and has nothing to show it with: the
  // page is not fetched at all then, and its network stack is never started.
  IClassFactory* engine = nullptr;
  host.showsPages =
      SUCCEEDED(CoGetClassObject(kHtmlDocument, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                 reinterpret_cast<void**>(&engine)));
  if (engine) engine->Release();
  // No script error boxes, and a file dropped on the panel is not opened.
  host.browser->put_Silent(VARIANT_TRUE);
  host.browser->put_RegisterAsDropTarget(VARIANT_FALSE);
  return true;
}

void NewsBrowser::Navigate(const std::wstring& url) {
  Host& host = *host_;
  if (!host.panel) return;
  host.newsUrl = Utf8(url);
  bool started = false;
  if (host.browser && host.showsPages &&
      NewsLinkActionFor(host.newsUrl, host.newsUrl, NewsTarget::Page) == NewsLinkAction::Show) {
    BSTR address = SysAllocStringLen(url.data(), static_cast<UINT>(url.size()));
    VARIANT none{};
    VariantInit(&none);
    started = address && SUCCEEDED(host.browser->Navigate(address, &none, &none, &none, &none));
    SysFreeString(address);
  }
  if (!started) PostMessageW(host.panel, kFailedMessage, 0, 0);
}

void NewsBrowser::SetHandlers(std::function<void()> onComplete, std::function<void()> onFailed) {
  host_->onComplete = std::move(onComplete);
  host_->onFailed = std::move(onFailed);
}

void NewsBrowser::Show(bool visible) {
  if (host_->panel) ShowWindow(host_->panel, visible ? SW_SHOWNA : SW_HIDE);
}

void NewsBrowser::Move(RECT area) {
  Host& host = *host_;
  if (!host.panel) return;
  SetWindowPos(host.panel, nullptr, area.left, area.top, area.right - area.left,
               area.bottom - area.top, SWP_NOZORDER | SWP_NOACTIVATE);
  host.PlaceControl(host.PanelRect());
}

bool NewsBrowser::TranslateAccelerator(MSG& msg) {
  Host& host = *host_;
  if (!host.browser || !host.panel) return false;
  if (msg.message < WM_KEYFIRST || msg.message > WM_KEYLAST) return false;
  if (msg.hwnd != host.panel && !IsChild(host.panel, msg.hwnd)) return false;
  IOleInPlaceActiveObject* active = nullptr;
  if (FAILED(host.browser->QueryInterface(IID_IOleInPlaceActiveObject,
                                          reinterpret_cast<void**>(&active)))) {
    return false;
  }
  const bool taken = active->TranslateAccelerator(&msg) == S_OK;
  active->Release();
  return taken;
}

HWND NewsBrowser::Window() const {
  return host_->panel;
}

IWebBrowser2* NewsBrowser::Control() const {
  return host_->browser;
}

}  // namespace duskmere::winui
