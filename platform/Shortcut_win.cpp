#include <windows.h>
// After windows.h, which they need:
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "platform/Error.h"
#include "platform/Shortcut.h"
#include "platform/Win32.h"

namespace duskmere::platform {

namespace {

// The component object services for this thread while it lives: the window
// program has them already (its framework started them), the tool and tests not.
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT result_;  // RPC_E_CHANGED_MODE: started already, in another mode; still usable
};

// An interface pointer released with the object.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* operator->() const { return p_; }
  T** Out() { return &p_; }
  void** OutVoid() { return reinterpret_cast<void**>(&p_); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A shell link object and its two interfaces. Raises Error when either is missing.
struct ShellLink {
  ComPtr<IShellLinkW> Link;
  ComPtr<IPersistFile> File;

  ShellLink() {
    HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    Link.OutVoid());
    if (SUCCEEDED(hr)) hr = Link->QueryInterface(IID_IPersistFile, File.OutVoid());
    if (FAILED(hr)) {
      throw Error("Cannot create the shell link object. " +
                  win::MessageOf(static_cast<unsigned long>(hr)));
    }
  }
};

}  // namespace

bool SaveShortcut(const std::string& path, const Shortcut& shortcut) {
  const ComScope com;
  ShellLink link;
  // Description, target and working folder, in this order; their results are not
  // looked at: the save tells whether a link was made.
  link.Link->SetDescription(win::Wide(shortcut.Description).c_str());
  link.Link->SetPath(win::WidePath(shortcut.Target).c_str());
  link.Link->SetWorkingDirectory(win::WidePath(shortcut.WorkingFolder).c_str());
  return SUCCEEDED(link.File->Save(win::WidePath(path).c_str(), FALSE));
}

std::optional<Shortcut> LoadShortcut(const std::string& path) {
  const ComScope com;
  ShellLink link;
  if (FAILED(link.File->Load(win::WidePath(path).c_str(), STGM_READ))) return std::nullopt;
  wchar_t buffer[INFOTIPSIZE + MAX_PATH] = {};
  Shortcut out;
  if (FAILED(link.Link->GetPath(buffer, MAX_PATH, nullptr, SLGP_RAWPATH))) return std::nullopt;
  out.Target = win::Narrow(buffer);
  buffer[0] = L'\0';
  if (FAILED(link.Link->GetWorkingDirectory(buffer, MAX_PATH))) return std::nullopt;
  out.WorkingFolder = win::Narrow(buffer);
  buffer[0] = L'\0';
  if (FAILED(link.Link->GetDescription(buffer, INFOTIPSIZE))) return std::nullopt;
  out.Description = win::Narrow(buffer);
  return out;
}

}  // namespace duskmere::platform
