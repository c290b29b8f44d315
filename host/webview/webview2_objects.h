// Our own COM objects for WebView2: reference counting, the completion and event
// handlers that run a function, and the environment options.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include "webview2_com.h"

namespace webview::com {

// Implements the host's side of the WebView2 COM contract. A shared base supplies identity and
// lifetime; on it sit a generic handler that forwards Invoke to a std::function and an options
// object whose settings are read and written through COM accessors. Objects delete themselves when
// their last reference goes, so they must be created with new. Two helpers at the end obtain and
// drop references on interfaces.
constexpr IID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Answers for IUnknown and Interface itself, nothing else: an interface that lies between the two,
// or a newer one, gets E_NOINTERFACE.
template <class Interface>
struct ComObject : Interface {
  // Starts at 1 for the creator, who must Release once after handing the object over, or it is
  // never freed.
  LONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, kIUnknown) || IsEqualIID(riid, Interface::iid)) {
      *out = static_cast<Interface*>(this);
      // The pointer given out carries its own reference, which the caller releases.
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs); }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because the member is gone after delete. The interlocked result also means
    // that of two threads releasing together just one sees 0.
    const LONG left = InterlockedDecrement(&refs);
    if (left == 0) delete this;
    return left;
  }
  // Virtual so that delete in Release also destroys the derived object's members, such as a
  // handler's function and its captures.
  virtual ~ComObject() = default;
};

// A completion or event handler whose Invoke runs a function.
template <class Interface, class... Args>
struct Callback final : ComObject<Interface> {
  // Captures live as long as the handler does, so what they refer to must last until its final
  // Release.
  std::function<HRESULT(Args...)> fn;
  explicit Callback(std::function<HRESULT(Args...)> f) : fn(std::move(f)) {}
  // Interface arguments are borrowed for the call; a function that keeps one must AddRef it. An
  // empty function counts as success.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn ? fn(args...) : S_OK; }
};

using EnvironmentCompleted =
    Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted =
    Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using WebMessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                    ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed = Callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                               ICoreWebView2ProcessFailedEventArgs*>;
using NavigationStarting = Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>;
using BrowserExited = Callback<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                               ICoreWebView2BrowserProcessExitedEventArgs*>;
using NewBrowserVersionAvailable =
    Callback<ICoreWebView2NewBrowserVersionAvailableEventHandler, ICoreWebView2Environment*, IUnknown*>;
using ScriptDone = Callback<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using ScriptAdded = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;

// Gives the caller its own copy, to be freed with CoTaskMemFree.
inline HRESULT copyOut(const std::wstring& value, LPWSTR* out) {
  if (!out) return E_POINTER;
  if (value.empty()) {  // unset: null, as the SDK's own options object answers
    *out = nullptr;
    return S_OK;
  }
  const std::size_t bytes = (value.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, value.c_str(), bytes);
  return S_OK;
}

struct EnvironmentOptions final : ComObject<ICoreWebView2EnvironmentOptions> {
  // Chromium's switch for letting media start without a click or key press.
  std::wstring arguments = L"--autoplay-policy=no-user-gesture-required";
  std::wstring language;
  std::wstring targetVersion = L"86.0.616.0";
  BOOL singleSignOn = FALSE;

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return copyOut(arguments, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    // A wstring cannot be assigned from a null pointer, so null is stored as empty, and the getter
    // then answers null again.
    arguments = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copyOut(language, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copyOut(targetVersion, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    targetVersion = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = singleSignOn;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
    // Stored as given, so the getter returns the same number and not a normalised TRUE.
    singleSignOn = allow;
    return S_OK;
  }
};

// The object's T, or nullptr where the runtime is older than T; the caller releases it.
template <class T, class From>
T* queried(From* from) {
  T* wanted = nullptr;
  // Accepting null lets the result of another lookup be passed in unchecked.
  if (!from || FAILED(from->QueryInterface(T::iid, reinterpret_cast<void**>(&wanted)))) return nullptr;
  return wanted;
}

// Takes the pointer by reference to clear it, which makes a second call on the same variable
// harmless.
template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace webview::com
